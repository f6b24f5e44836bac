/*
 * Opens PCMs with an exact configuration and runs the capture and playback loops on a thread for
 * each stream. build() negotiates the hardware and software parameters and sizes a buffer of one
 * period; start() then launches a loop that moves frames between that buffer and the PCM and calls
 * the data callback. When a transfer moves nothing, after_empty_transfer decides whether to wait,
 * recover or give up, and its Step tells the loop how to go on. Stopping works through the stop
 * token together with the notifier, because a sleeping poll does not see the token by itself.
 */
#include "audio_utils/alsa_layer.h"

#include "audio_utils/detail/alsa_pcm.h"
#include "log/log.h"
#include "runtime/thread.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <utility>

namespace audio_utils {

namespace {

using Kind = AlsaError::Kind;
using detail::alsa_format;
using detail::new_hw_params;
using detail::open_pcm;
using detail::PcmPtr;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const noexcept { snd_pcm_sw_params_free(p); }
};
using SwParamsPtr = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// 20 ms periods, four of them in the buffer: small enough for a live microphone, large enough
// for a busy machine.
constexpr unsigned kPeriodUs = 20000;
// With the 20 ms period this asks for 80 ms of buffer: at 48000 Hz, 960 frames a period and 3840
// in all. The device may settle on other values.
constexpr unsigned kPeriods = 4;

struct Opened {
    PcmPtr pcm;
    snd_pcm_uframes_t period = 0;
};

// Checks the request before touching the device, then narrows the PCM's parameters step by step.
// Format, channel count and rate must match exactly or the call fails; period and buffer sizes are
// only wishes. The PcmPtr closes the device on each early return.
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
    // Starts from everything the device can do; each setter below cuts that set down, and fails if
    // nothing would be left.
    if (int rc = snd_pcm_hw_params_any(p, hw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_hw_params_any", rc));
    if (int rc = snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0)
        return unsupported("snd_pcm_hw_params_set_access", rc);
    if (int rc = snd_pcm_hw_params_set_format(p, hw.get(), *fmt); rc < 0)
        return unsupported("snd_pcm_hw_params_set_format", rc);
    if (int rc = snd_pcm_hw_params_set_channels(p, hw.get(), config.channels); rc < 0)
        return unsupported("snd_pcm_hw_params_set_channels", rc);
    // The last argument, 0, asks for exactly this rate, so a device that only offers a near one is
    // refused.
    if (int rc = snd_pcm_hw_params_set_rate(p, hw.get(), config.sample_rate, 0); rc < 0)
        return unsupported("snd_pcm_hw_params_set_rate", rc);
    unsigned period_us = kPeriodUs;
    int dir = 0;
    // The results of the two "near" calls are not checked: a device that cannot honour them keeps
    // its own sizes, and the real period is read back after the parameters are installed.
    snd_pcm_hw_params_set_period_time_near(p, hw.get(), &period_us, &dir);
    unsigned periods = kPeriods;
    snd_pcm_hw_params_set_periods_near(p, hw.get(), &periods, &dir);
    // Installing the parameters also prepares the PCM, so the loops need no snd_pcm_prepare before
    // their first transfer.
    if (int rc = snd_pcm_hw_params(p, hw.get()); rc < 0) return unsupported("snd_pcm_hw_params", rc);
    Opened out;
    snd_pcm_hw_params_get_period_size(hw.get(), &out.period, &dir);
    // Falls back to 20 ms worth of frames, for example 48000 / 50 = 960.
    if (out.period == 0) out.period = config.sample_rate / 50;

    SwParamsPtr sw;
    {
        snd_pcm_sw_params_t* raw = nullptr;
        if (snd_pcm_sw_params_malloc(&raw) < 0 || !raw) qlog::panic("out of memory for ALSA software parameters");
        sw.reset(raw);
    }
    snd_pcm_sw_params_current(p, sw.get());
    // Makes poll report the PCM ready only once a whole period can be moved, which spares wake-ups
    // for a few frames. The start threshold keeps its current value; playback relies on it, as its
    // loop has no explicit start.
    snd_pcm_sw_params_set_avail_min(p, sw.get(), out.period);
    if (int rc = snd_pcm_sw_params(p, sw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_sw_params", rc));
    out.pcm = std::move(*pcm);
    return out;
}

// Waits on the PCM's descriptors and the stop notifier; false when stop was asked for.
bool wait_ready(snd_pcm_t* pcm, qrt::Notifier& wake, const std::stop_token& stop, int timeout_ms) {
    // Slot 0 is the stop notifier, which leaves 15 slots for the PCM's own descriptors.
    std::array<pollfd, 16> fds{};
    int n = snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(fds.size() - 1));
    // Without PCM descriptors only the notifier is watched, and the timeout bounds the wait.
    if (n < 0) n = 0;
    fds[0] = {wake.fd(), POLLIN, 0};
    ::poll(fds.data(), static_cast<nfds_t>(n + 1), timeout_ms);
    // An undrained notifier would stay readable and make each later poll return at once.
    if (fds[0].revents) wake.drain();
    // A timeout also gives true: the caller simply tries its transfer again and learns the PCM's
    // state from that.
    return !stop.stop_requested();
}

// Waits for stop alone, after a failure the stream cannot recover from.
void park(qrt::Notifier& wake, const std::stop_token& stop) {
    // The thread stays alive here until its owner stops it. The token is rechecked at least about
    // once a second, even without a notification.
    while (!stop.stop_requested()) {
        pollfd fd{wake.fd(), POLLIN, 0};
        ::poll(&fd, 1, 1000);
        wake.drain();
    }
}

// again: go round the loop; stopped: leave it and drop the PCM; failed: return at once, as the
// error is already reported and stop has been waited for.
enum class Step { again, stopped, failed };

// Reports a call the stream cannot go on after and parks until stop.
Step fail(detail::PcmStream& stream, const std::stop_token& stop, const char* call, int code) {
    const Kind kind = code == -ENODEV ? Kind::device_not_available : Kind::backend_specific;
    // The report must come before park, or the owner would hear of the failure only after asking
    // for the stop.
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
        // An error from the start does not matter if the PCM is running anyway. Playback skips
        // this step, since later writes set it going again.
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
    // An xrun is reported but does not end the stream: the owner gets an error callback and the
    // data goes on afterwards.
    if (code == -EPIPE) {
        stream.report(AlsaError(Kind::backend_specific, capture ? "buffer overrun" : "buffer underrun"));
        return restart(stream, stop, capture);
    }
    // The system was suspended. snd_pcm_resume gives -EAGAIN while the device is still waking, so
    // it is retried after waits of at most 100 ms. Whatever it ends with, the PCM is then prepared
    // again, and unlike an xrun this is not reported.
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
    // The thread uses the handle, so it must be joined before the close.
    stop();
    if (pcm) snd_pcm_close(pcm);
}

AlsaResult<std::monostate> PcmStream::open(const AlsaDevice& device, const StreamConfig& wanted,
                                           snd_pcm_stream_t direction, StreamErrorCallback on_failure) {
    auto opened = open_configured(device, wanted, direction);
    if (!opened) return qrt::unexpected(std::move(opened).error());
    // Takes the handle over from the PcmPtr; from now on the destructor closes it. A failed open
    // returns above and leaves pcm null.
    pcm = opened->pcm.release();
    config = wanted;
    period = opened->period;
    // open_configured has already refused formats without an ALSA counterpart, so the optional
    // holds a value.
    const auto fmt = *alsa_format(wanted.format);
    // The size is in bytes: 960 frames of stereo F32 are 1920 samples of 4 bytes, 7680 in all.
    buffer.resize(static_cast<std::size_t>(snd_pcm_format_size(fmt, opened->period * wanted.channels)));
    on_error = std::move(on_failure);
    return std::monostate{};
}

void PcmStream::start(const char* thread_name, std::function<void(std::stop_token)> body) {
    // A thread whose body has returned is still joinable until stop() joins it, so a loop that
    // ended by itself is not started again here.
    if (thread.joinable()) return;
    thread = qrt::spawn_named(thread_name, std::move(body));
}

void PcmStream::stop() {
    if (!thread.joinable()) return;
    // The stop request must precede the notification. The other way round, the loop could wake,
    // drain the notifier, see no request and sleep until its timeout. Because of the join, this
    // must not be called from a callback on the stream thread.
    thread.request_stop();
    wake.notify();
    thread.join();
}

} // namespace detail

AlsaResult<std::unique_ptr<InputStream>> InputStream::build(const AlsaDevice& device, const StreamConfig& config,
                                                            InputDataCallback on_data, StreamErrorCallback on_error) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<InputStream> s(new InputStream());
    auto opened = s->m_stream.open(device, config, SND_PCM_STREAM_CAPTURE, std::move(on_error));
    if (!opened) return qrt::unexpected(std::move(opened).error());
    s->m_on_data = std::move(on_data);
    return s;
}

void InputStream::start() {
    // The lambda keeps a bare this, so the object has to stay in place while the thread runs; it
    // cannot be copied, and destroying it joins the thread.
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
        // A non-blocking read may return less than a period. The callback gets just what arrived:
        // 441 stereo frames are passed on as 882 samples.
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

// Both callbacks are copied for each attempt, so a failed build does not use them up. If no
// configuration opens, the caller gets the error of the default one, not of the last one tried.
// When the default configuration itself cannot be found, nothing else is tried.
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
    // Bytes in one frame, for example 7680 / 960 = 8, used to turn the frame offset into a byte
    // position.
    const auto frame_bytes = m_stream.buffer.size() / m_stream.period;
    snd_pcm_uframes_t offset = m_stream.period; // nothing pending: fill first
    while (!stop.stop_requested()) {
        // New samples are asked for only when the whole period has been written. If a write takes
        // 400 of 960 frames, the next one sends the other 560 from byte 3200 (8 bytes a frame).
        // The offset also survives waits and xruns, so the rest is sent after them.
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
    // Drops what is still queued instead of playing it out, so stopping does not wait for the
    // buffer to empty.
    snd_pcm_drop(pcm);
}

} // namespace audio_utils
