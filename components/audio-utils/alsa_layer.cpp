#include "audio_utils/alsa_layer.h"

#include "log/log.h"
#include "runtime/thread.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace audio_utils {

// ---------------------------------------------------------------------------------------------
// Host lock

namespace {
std::mutex g_host_mutex;
thread_local bool t_host_held = false;
} // namespace

AudioHostGuard::AudioHostGuard() {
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

namespace {

using Kind = AlsaError::Kind;

// The formats the layer knows, in the order it prefers them for a default configuration.
struct FormatPair {
    SampleFormat ours;
    snd_pcm_format_t alsa;
};
constexpr std::array<FormatPair, 13> kFormats = {{
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},
    {SampleFormat::I24, SND_PCM_FORMAT_S24},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},
    {SampleFormat::U24, SND_PCM_FORMAT_U24},
    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8},
    {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE},
}};

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
    for (const auto& f : kFormats)
        if (f.ours == format) return f.alsa;
    return std::nullopt;
}

// Failing to open a PCM: missing, gone or busy devices are "not available".
Kind open_error_kind(int code) {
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

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const noexcept { snd_pcm_sw_params_free(p); }
};
using SwParamsPtr = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

AlsaResult<PcmPtr> open_pcm(const std::string& id, snd_pcm_stream_t direction) {
    snd_pcm_t* raw = nullptr;
    // Non-blocking: a device held by someone else fails at once instead of hanging.
    const int rc = snd_pcm_open(&raw, id.c_str(), direction, SND_PCM_NONBLOCK);
    if (rc < 0) return qrt::unexpected(AlsaError::from_call(open_error_kind(rc), "snd_pcm_open", rc));
    return PcmPtr(raw);
}

HwParamsPtr new_hw_params() {
    snd_pcm_hw_params_t* p = nullptr;
    if (snd_pcm_hw_params_malloc(&p) < 0 || !p) qlog::panic("out of memory for ALSA hardware parameters");
    return HwParamsPtr(p);
}

// The configuration space of a device in one direction.
struct ConfigSpace {
    std::vector<SampleFormat> formats; // preference order
    unsigned channels_min = 0, channels_max = 0;
    unsigned rate_min = 0, rate_max = 0;
    std::optional<BufferSizeRange> period;
};

AlsaResult<ConfigSpace> config_space(const std::string& id, snd_pcm_stream_t direction) {
    auto pcm = open_pcm(id, direction);
    if (!pcm) return qrt::unexpected(std::move(pcm).error());
    auto hw = new_hw_params();
    if (int rc = snd_pcm_hw_params_any(pcm->get(), hw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_hw_params_any", rc));
    ConfigSpace space;
    for (const auto& f : kFormats)
        if (snd_pcm_hw_params_test_format(pcm->get(), hw.get(), f.alsa) == 0) space.formats.push_back(f.ours);
    int dir = 0;
    if (snd_pcm_hw_params_get_channels_min(hw.get(), &space.channels_min) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw.get(), &space.channels_max) < 0 ||
        snd_pcm_hw_params_get_rate_min(hw.get(), &space.rate_min, &dir) < 0 ||
        snd_pcm_hw_params_get_rate_max(hw.get(), &space.rate_max, &dir) < 0)
        return qrt::unexpected(AlsaError(Kind::backend_specific, "the device reports no channel or rate range"));
    snd_pcm_uframes_t pmin = 0, pmax = 0;
    if (snd_pcm_hw_params_get_period_size_min(hw.get(), &pmin, &dir) == 0 &&
        snd_pcm_hw_params_get_period_size_max(hw.get(), &pmax, &dir) == 0) {
        const auto clamp32 = [](snd_pcm_uframes_t v) {
            return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX));
        };
        space.period = BufferSizeRange{clamp32(pmin), clamp32(pmax)};
    }
    if (space.formats.empty() || space.channels_max == 0 || space.rate_max == 0)
        return qrt::unexpected(AlsaError(Kind::stream_type_not_supported,
                                         "the device offers no usable configuration in this direction"));
    return space;
}

std::uint16_t pick_channels(const ConfigSpace& s, unsigned wanted) {
    unsigned c = std::clamp(wanted, std::max(s.channels_min, 1u), std::max(s.channels_max, 1u));
    return static_cast<std::uint16_t>(std::min(c, 65535u));
}

unsigned pick_rate(const ConfigSpace& s, unsigned wanted) { return std::clamp(wanted, s.rate_min, s.rate_max); }

// The layer's default: the preferred format, 48 kHz (or the nearest the device allows) and
// stereo (or the nearest channel count).
StreamConfig default_config(const ConfigSpace& s) {
    StreamConfig c;
    c.format = s.formats.front();
    c.channels = pick_channels(s, 2);
    c.sample_rate = pick_rate(s, 48000);
    c.buffer_size = s.period;
    return c;
}

// hints --------------------------------------------------------------------------------------

struct Hint {
    std::string name;
    std::optional<std::string> description;
    Direction direction;
};

std::optional<std::string> hint_field(const void* hint, const char* field) {
    char* value = snd_device_name_get_hint(hint, field);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

AlsaResult<std::vector<Hint>> read_hints() {
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_device_name_hint", rc));
    std::vector<Hint> out;
    for (void** h = hints; *h; ++h) {
        auto name = hint_field(*h, "NAME");
        if (!name || name->empty()) continue;
        auto ioid = hint_field(*h, "IOID");
        Direction dir = Direction::Both;
        if (ioid == "Input") dir = Direction::Input;
        else if (ioid == "Output") dir = Direction::Output;
        out.push_back({std::move(*name), hint_field(*h, "DESC"), dir});
    }
    snd_device_name_free_hint(hints);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Devices and host

std::string AlsaDevice::name() const {
    if (!m_description || m_description->empty()) return m_id;
    return m_description->substr(0, m_description->find('\n'));
}

AlsaResult<StreamConfig> AlsaDevice::default_input_config() const {
    auto space = config_space(m_id, SND_PCM_STREAM_CAPTURE);
    if (!space) return qrt::unexpected(std::move(space).error());
    return default_config(*space);
}

AlsaResult<StreamConfig> AlsaDevice::default_output_config() const {
    auto space = config_space(m_id, SND_PCM_STREAM_PLAYBACK);
    if (!space) return qrt::unexpected(std::move(space).error());
    return default_config(*space);
}

AlsaResult<std::vector<StreamConfig>> AlsaDevice::supported_output_configs() const {
    auto space = config_space(m_id, SND_PCM_STREAM_PLAYBACK);
    if (!space) return qrt::unexpected(std::move(space).error());
    std::vector<StreamConfig> out;
    const StreamConfig first = default_config(*space);
    for (SampleFormat f : space->formats)
        for (unsigned ch : {2u, 1u, space->channels_max})
            for (unsigned rate : {48000u, 44100u, space->rate_max}) {
                StreamConfig c{pick_channels(*space, ch), pick_rate(*space, rate), space->period, f};
                if (c != first && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
            }
    return out;
}

AlsaResult<AlsaHost> AlsaHost::open() {
    snd_config_t* top = nullptr;
    if (int rc = snd_config_update_ref(&top); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_config_update_ref", rc));
    return AlsaHost(top);
}

AlsaHost::AlsaHost(AlsaHost&& other) noexcept : m_config(std::exchange(other.m_config, nullptr)) {}

AlsaHost& AlsaHost::operator=(AlsaHost&& other) noexcept {
    if (this != &other) {
        if (m_config) snd_config_unref(m_config);
        m_config = std::exchange(other.m_config, nullptr);
    }
    return *this;
}

AlsaHost::~AlsaHost() {
    if (m_config) snd_config_unref(m_config);
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::devices() const {
    auto hints = read_hints();
    if (!hints) return qrt::unexpected(std::move(hints).error());
    std::vector<AlsaDevice> out;
    for (auto& h : *hints) out.emplace_back(std::move(h.name), std::move(h.description), h.direction);
    return out;
}

namespace {
AlsaResult<std::vector<AlsaDevice>> filter_devices(AlsaResult<std::vector<AlsaDevice>> all, Direction skip) {
    if (!all) return all;
    std::vector<AlsaDevice> out;
    for (auto& d : *all)
        if (d.direction() != skip) out.push_back(std::move(d));
    return out;
}

std::optional<AlsaDevice> default_device() {
    auto hints = read_hints();
    if (hints)
        for (auto& h : *hints)
            if (h.name == "default") return AlsaDevice("default", std::move(h.description), Direction::Both);
    return AlsaDevice("default", std::string(default_device_name), Direction::Both);
}
} // namespace

namespace {
// Definitions a user sets up as a capture device of their own: hardware access, an alias or a
// split of one, a software volume on one, or a file. Every other plugin type converts, mixes,
// processes or bridges to another sound server.
constexpr std::array<std::string_view, 8> device_types = {"hw", "plug", "dsnoop", "asym", "empty", "hooks", "softvol",
                                                          "file"};

std::optional<std::string> definition_type(snd_config_t* top, const std::string& name) {
    snd_config_t* definition = nullptr;
    if (!top || snd_config_search_definition(top, "pcm", name.c_str(), &definition) < 0) return std::nullopt;
    std::optional<std::string> type;
    snd_config_t* node = nullptr;
    const char* text = nullptr;
    if (snd_config_search(definition, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0 && text)
        type = text;
    snd_config_delete(definition);
    return type;
}
} // namespace

bool AlsaHost::is_capture_device(const AlsaDevice& device) const {
    const std::string& id = device.id();
    if (id == "default") return true;
    // Names bound to a sound card ("hw:CARD=PCH,DEV=0", "sysdefault:CARD=PCH", ...) are its devices.
    if (const auto colon = id.find(':'); colon != std::string::npos && id.find("CARD=", colon) != std::string::npos)
        return true;
    const auto type = definition_type(m_config, id);
    return type && std::find(device_types.begin(), device_types.end(), *type) != device_types.end();
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::input_devices() const {
    auto all = filter_devices(devices(), Direction::Output);
    if (!all) return all;
    std::erase_if(*all, [this](const AlsaDevice& d) { return !is_capture_device(d); });
    return all;
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::output_devices() const {
    return filter_devices(devices(), Direction::Input);
}

std::optional<AlsaDevice> AlsaHost::default_input_device() const { return default_device(); }
std::optional<AlsaDevice> AlsaHost::default_output_device() const { return default_device(); }

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// 20 ms periods, four of them in the buffer: small enough for a live microphone, large enough
// for a busy machine.
constexpr unsigned kPeriodUs = 20000;
constexpr unsigned kPeriods = 4;

struct Opened {
    PcmPtr pcm;
    snd_pcm_uframes_t period = 0;
};

AlsaResult<Opened> open_configured(const AlsaDevice& device, const StreamConfig& config, snd_pcm_stream_t direction) {
    const auto fmt = alsa_format(config.format);
    if (!fmt)
        return qrt::unexpected(AlsaError(Kind::stream_config_not_supported,
                                         "sample format " + std::string(to_string(config.format)) +
                                             " is not available through ALSA"));
    if (config.channels == 0 || config.sample_rate == 0)
        return qrt::unexpected(AlsaError(Kind::invalid_argument, "zero channels or sample rate"));
    auto pcm = open_pcm(device.id(), direction);
    if (!pcm) return qrt::unexpected(std::move(pcm).error());
    snd_pcm_t* p = pcm->get();
    auto hw = new_hw_params();
    const auto unsupported = [](const char* call, int rc) {
        return qrt::unexpected(AlsaError::from_call(Kind::stream_config_not_supported, call, rc));
    };
    if (int rc = snd_pcm_hw_params_any(p, hw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_hw_params_any", rc));
    if (int rc = snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0)
        return unsupported("snd_pcm_hw_params_set_access", rc);
    if (int rc = snd_pcm_hw_params_set_format(p, hw.get(), *fmt); rc < 0)
        return unsupported("snd_pcm_hw_params_set_format", rc);
    if (int rc = snd_pcm_hw_params_set_channels(p, hw.get(), config.channels); rc < 0)
        return unsupported("snd_pcm_hw_params_set_channels", rc);
    if (int rc = snd_pcm_hw_params_set_rate(p, hw.get(), config.sample_rate, 0); rc < 0)
        return unsupported("snd_pcm_hw_params_set_rate", rc);
    unsigned period_us = kPeriodUs;
    int dir = 0;
    snd_pcm_hw_params_set_period_time_near(p, hw.get(), &period_us, &dir);
    unsigned periods = kPeriods;
    snd_pcm_hw_params_set_periods_near(p, hw.get(), &periods, &dir);
    if (int rc = snd_pcm_hw_params(p, hw.get()); rc < 0) return unsupported("snd_pcm_hw_params", rc);
    Opened out;
    snd_pcm_hw_params_get_period_size(hw.get(), &out.period, &dir);
    if (out.period == 0) out.period = config.sample_rate / 50;

    SwParamsPtr sw;
    {
        snd_pcm_sw_params_t* raw = nullptr;
        if (snd_pcm_sw_params_malloc(&raw) < 0 || !raw) qlog::panic("out of memory for ALSA software parameters");
        sw.reset(raw);
    }
    snd_pcm_sw_params_current(p, sw.get());
    snd_pcm_sw_params_set_avail_min(p, sw.get(), out.period);
    if (int rc = snd_pcm_sw_params(p, sw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_sw_params", rc));
    out.pcm = std::move(*pcm);
    return out;
}

// Waits on the PCM's descriptors and the stop notifier; false when stop was asked for.
bool wait_ready(snd_pcm_t* pcm, qrt::Notifier& wake, const std::stop_token& stop, int timeout_ms) {
    std::array<pollfd, 16> fds{};
    int n = snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(fds.size() - 1));
    if (n < 0) n = 0;
    fds[0] = {wake.fd(), POLLIN, 0};
    ::poll(fds.data(), static_cast<nfds_t>(n + 1), timeout_ms);
    if (fds[0].revents) wake.drain();
    return !stop.stop_requested();
}

// Waits for stop alone, after a failure the stream cannot recover from.
void park(qrt::Notifier& wake, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd fd{wake.fd(), POLLIN, 0};
        ::poll(&fd, 1, 1000);
        wake.drain();
    }
}

enum class Step { again, stopped, failed };

// Reports a call the stream cannot go on after and parks until stop.
Step fail(detail::PcmStream& stream, const std::stop_token& stop, const char* call, int code) {
    const Kind kind = code == -ENODEV ? Kind::device_not_available : Kind::backend_specific;
    stream.report(AlsaError::from_call(kind, call, code));
    park(stream.wake, stop);
    return Step::failed;
}

// Makes the PCM ready again after an xrun or a suspend; a capture PCM is started again.
Step restart(detail::PcmStream& stream, const std::stop_token& stop, bool capture) {
    snd_pcm_t* pcm = stream.pcm;
    if (int rc = snd_pcm_prepare(pcm); rc < 0) return fail(stream, stop, "snd_pcm_prepare", rc);
    if (capture) {
        const int rc = snd_pcm_start(pcm);
        if (rc < 0 && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return fail(stream, stop, "snd_pcm_start", rc);
    }
    return Step::again;
}

// After a read or write that moved nothing (`code` <= 0): waits when the PCM is not ready,
// recovers from an xrun or a suspend, and reports anything else (a failed recovery included)
// and parks until stop. `failed` means the loop ends without draining the PCM.
Step after_empty_transfer(detail::PcmStream& stream, snd_pcm_sframes_t code, const std::stop_token& stop,
                          snd_pcm_stream_t direction) {
    snd_pcm_t* pcm = stream.pcm;
    const bool capture = direction == SND_PCM_STREAM_CAPTURE;
    if (code == 0 || code == -EAGAIN) return wait_ready(pcm, stream.wake, stop, 1000) ? Step::again : Step::stopped;
    if (code == -EPIPE) {
        stream.report(AlsaError(Kind::backend_specific, capture ? "buffer overrun" : "buffer underrun"));
        return restart(stream, stop, capture);
    }
    if (code == -ESTRPIPE) {
        // A device that cannot resume is prepared afresh instead.
        while (snd_pcm_resume(pcm) == -EAGAIN && !stop.stop_requested())
            wait_ready(pcm, stream.wake, stop, 100);
        return restart(stream, stop, capture);
    }
    return fail(stream, stop, capture ? "snd_pcm_readi" : "snd_pcm_writei", static_cast<int>(code));
}

} // namespace

namespace detail {

PcmStream::~PcmStream() {
    stop();
    if (pcm) snd_pcm_close(pcm);
}

AlsaResult<std::monostate> PcmStream::open(const AlsaDevice& device, const StreamConfig& wanted,
                                           snd_pcm_stream_t direction, StreamErrorCallback on_failure) {
    auto opened = open_configured(device, wanted, direction);
    if (!opened) return qrt::unexpected(std::move(opened).error());
    pcm = opened->pcm.release();
    config = wanted;
    period = opened->period;
    const auto fmt = *alsa_format(wanted.format);
    buffer.resize(static_cast<std::size_t>(snd_pcm_format_size(fmt, opened->period * wanted.channels)));
    on_error = std::move(on_failure);
    return std::monostate{};
}

void PcmStream::start(const char* thread_name, std::function<void(std::stop_token)> body) {
    if (thread.joinable()) return;
    thread = qrt::spawn_named(thread_name, std::move(body));
}

void PcmStream::stop() {
    if (!thread.joinable()) return;
    thread.request_stop();
    wake.notify();
    thread.join();
}

} // namespace detail

AlsaResult<std::unique_ptr<InputStream>> InputStream::build(const AlsaDevice& device, const StreamConfig& config,
                                                            InputDataCallback on_data, StreamErrorCallback on_error) {
    std::unique_ptr<InputStream> s(new InputStream());
    auto opened = s->m_stream.open(device, config, SND_PCM_STREAM_CAPTURE, std::move(on_error));
    if (!opened) return qrt::unexpected(std::move(opened).error());
    s->m_on_data = std::move(on_data);
    return s;
}

void InputStream::start() {
    m_stream.start("alsa-capture", [this](std::stop_token st) { run(st); });
}

void InputStream::stop() { m_stream.stop(); }

void InputStream::run(std::stop_token stop) {
    snd_pcm_t* pcm = m_stream.pcm;
    const std::size_t channels = m_stream.config.channels;
    int rc = snd_pcm_start(pcm);
    if (rc < 0 && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
        fail(m_stream, stop, "snd_pcm_start", rc);
        return;
    }
    while (!stop.stop_requested()) {
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, m_stream.buffer.data(), m_stream.period);
        if (got > 0) {
            if (m_on_data) m_on_data(m_stream.buffer.data(), static_cast<std::size_t>(got) * channels);
            continue;
        }
        const Step step = after_empty_transfer(m_stream, got, stop, SND_PCM_STREAM_CAPTURE);
        if (step == Step::failed) return;
        if (step == Step::stopped) break;
    }
    snd_pcm_drop(pcm);
}

AlsaResult<std::unique_ptr<OutputStream>> OutputStream::build(const AlsaDevice& device, const StreamConfig& config,
                                                              OutputDataCallback on_data, StreamErrorCallback on_error) {
    std::unique_ptr<OutputStream> s(new OutputStream());
    auto opened = s->m_stream.open(device, config, SND_PCM_STREAM_PLAYBACK, std::move(on_error));
    if (!opened) return qrt::unexpected(std::move(opened).error());
    s->m_on_data = std::move(on_data);
    return s;
}

AlsaResult<std::unique_ptr<OutputStream>> OutputStream::build_default(const AlsaDevice& device,
                                                                      OutputDataCallback on_data,
                                                                      StreamErrorCallback on_error) {
    auto config = device.default_output_config();
    if (!config) return qrt::unexpected(std::move(config).error());
    auto first = build(device, *config, on_data, on_error);
    if (first) return first;
    auto others = device.supported_output_configs();
    if (others)
        for (const auto& c : *others)
            if (auto s = build(device, c, on_data, on_error)) return s;
    return first;
}

void OutputStream::start() {
    m_stream.start("alsa-playback", [this](std::stop_token st) { run(st); });
}

void OutputStream::stop() { m_stream.stop(); }

void OutputStream::run(std::stop_token stop) {
    snd_pcm_t* pcm = m_stream.pcm;
    const std::size_t channels = m_stream.config.channels;
    const auto frame_bytes = m_stream.buffer.size() / m_stream.period;
    snd_pcm_uframes_t offset = m_stream.period; // nothing pending: fill first
    while (!stop.stop_requested()) {
        if (offset == m_stream.period) {
            if (m_on_data) m_on_data(m_stream.buffer.data(), m_stream.period * channels);
            offset = 0;
        }
        const snd_pcm_sframes_t put = snd_pcm_writei(pcm, m_stream.buffer.data() + offset * frame_bytes, m_stream.period - offset);
        if (put > 0) {
            offset += static_cast<snd_pcm_uframes_t>(put);
            continue;
        }
        const Step step = after_empty_transfer(m_stream, put, stop, SND_PCM_STREAM_PLAYBACK);
        if (step == Step::failed) return;
        if (step == Step::stopped) break;
    }
    snd_pcm_drop(pcm);
}

void fill_silence(SampleFormat format, void* interleaved, std::size_t samples) noexcept {
    const auto fmt = alsa_format(format);
    if (!fmt) {
        std::memset(interleaved, 0, samples); // unreachable for a built stream
        return;
    }
    snd_pcm_format_set_silence(*fmt, interleaved, static_cast<unsigned>(samples));
}

} // namespace audio_utils
