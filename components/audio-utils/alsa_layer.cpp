/*
 * Holds the common ground of the ALSA layer: a process-wide host lock, the texts for formats and
 * errors, the mapping from sample formats to ALSA's, and the opening of a PCM. A failed open comes
 * back as an AlsaError whose kind is chosen from the errno, while running out of memory for
 * hardware parameters ends in a panic. fill_silence goes through the same alsa_format lookup that
 * the streams use when they open a device.
 */
#include "audio_utils/alsa_layer.h"

#include "audio_utils/detail/alsa_pcm.h"
#include "log/log.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace audio_utils {

// ---------------------------------------------------------------------------------------------
// Host lock

namespace {
std::mutex g_host_mutex;
// Lets a thread see that it already owns g_host_mutex, which a std::mutex cannot tell and must not
// be asked to lock twice.
thread_local bool t_host_held = false;
} // namespace

AudioHostGuard::AudioHostGuard() {
    // A nested guard leaves m_owner false, so its destructor does nothing and the lock lasts until
    // the outermost guard goes. A guard must be destroyed on the thread that made it, since both
    // the flag and the mutex belong to that thread.
    if (t_host_held) return;
    g_host_mutex.lock();
    t_host_held = true;
    m_owner = true;
}

AudioHostGuard::~AudioHostGuard() {
    if (!m_owner) return;
    t_host_held = false;
    g_host_mutex.unlock();
}

bool AudioHostGuard::held_by_this_thread() noexcept { return t_host_held; }

// ---------------------------------------------------------------------------------------------
// Formats and errors

std::string_view to_string(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
    }
    return "?";
}

AlsaError AlsaError::from_call(Kind kind, std::string_view call, int code) {
    std::string text(call);
    text += " failed: ";
    text += snd_strerror(code);
    text += " (" + std::to_string(code) + ")";
    return AlsaError(kind, std::move(text));
}

std::string_view AlsaError::type() const noexcept {
    switch (m_kind) {
    case Kind::device_not_available: return "device_not_available";
    case Kind::stream_config_not_supported: return "stream_config_not_supported";
    case Kind::stream_type_not_supported: return "stream_type_not_supported";
    case Kind::invalid_argument: return "invalid_argument";
    case Kind::stream_id_overflow: return "stream_id_overflow";
    case Kind::backend_specific: return "backend_specific";
    }
    return "backend_specific";
}

void fill_silence(SampleFormat format, void* interleaved, std::size_t samples) noexcept {
    const auto fmt = detail::alsa_format(format);
    if (!fmt) {
        std::memset(interleaved, 0, samples); // unreachable for a built stream
        return;
    }
    // The count is in samples, not frames or bytes: 960 stereo frames are 1920 samples.
    snd_pcm_format_set_silence(*fmt, interleaved, static_cast<unsigned>(samples));
}

// ---------------------------------------------------------------------------------------------
// Opening a PCM

namespace {

using Kind = AlsaError::Kind;

// Failing to open a PCM: missing, gone or busy devices are "not available".
Kind open_error_kind(int code) {
    // ALSA returns negated errno values, so the sign is flipped before matching. EAGAIN belongs
    // here because the open is non-blocking.
    switch (-code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EBUSY:
    case EAGAIN:
        return Kind::device_not_available;
    default:
        return Kind::backend_specific;
    }
}

} // namespace

namespace detail {

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
    // I64 and U64 have no entry in kFormats, so they fall through to nullopt.
    for (const auto& f : kFormats)
        if (f.ours == format) return f.alsa;
    return std::nullopt;
}

AlsaResult<PcmPtr> open_pcm(const std::string& id, snd_pcm_stream_t direction) {
    snd_pcm_t* raw = nullptr;
    // Non-blocking: a device held by someone else fails at once instead of hanging.
    const int rc = snd_pcm_open(&raw, id.c_str(), direction, SND_PCM_NONBLOCK);
    if (rc < 0) return qrt::unexpected(AlsaError::from_call(open_error_kind(rc), "snd_pcm_open", rc));
    // From here the PcmPtr owns the handle and closes it when dropped.
    return PcmPtr(raw);
}

HwParamsPtr new_hw_params() {
    snd_pcm_hw_params_t* p = nullptr;
    if (snd_pcm_hw_params_malloc(&p) < 0 || !p) qlog::panic("out of memory for ALSA hardware parameters");
    return HwParamsPtr(p);
}

} // namespace detail

} // namespace audio_utils
