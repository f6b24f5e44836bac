/*
 * Starts system-audio capture by trying two back ends in turn, each on a worker thread of its own
 * that sends one startup report through a channel. The starter waits for that report until a
 * deadline; a failed worker is told to stop and joined before the next attempt begins with new
 * parts. On success the thread, the reading end of the ring and the matching way to stop move into
 * a `SpeakerCapture`, which the lane functions then wrap in a lane stream.
 */
#include "audio_speaker/system_audio_start.h"

#include "audio_actual/spawn_worker.h"
#include "log/log.h"
#include "audio_speaker/pulse_monitor.h"
#include "audio_speaker/sink_choice.h"

namespace audio_actual {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One attempt's pieces, made fresh for each back end.
struct AttemptParts {
    SampleRing ring = make_sample_ring(ring_capacity);
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
    std::shared_ptr<WorkerFailure> failure = std::make_shared<WorkerFailure>();
    qrt::Sender<StartupReport> report_tx;
    qrt::Receiver<StartupReport> report_rx;

    explicit AttemptParts(std::uint32_t rate) : device_rate(std::make_shared<std::atomic<std::uint32_t>>(rate)) {
        auto [tx, rx] = qrt::channel<StartupReport>(1);
        report_tx = std::move(tx);
        report_rx = std::move(rx);
    }
};

struct AttemptTexts {
    std::string_view timed_out;
    std::string_view stopped;
};

// Waits for the worker's report; on anything but success tells it to stop (`halt`), joins it
// and returns the failure text.
template <class Halt>
std::optional<std::string> await_report(AttemptParts& parts, std::jthread& thread, qrt::Instant deadline,
                                        const AttemptTexts& texts, Halt halt) {
    auto got = parts.report_rx.recv_until(deadline);
    // One report is all an attempt waits for; one sent after the deadline has no receiver any
    // more.
    parts.report_rx.close();
    std::optional<std::string> failure;
    // No report means either that the deadline passed or that the worker went away without sending
    // one, and each has its own text.
    if (!got)
        failure = std::string(got.error() == qrt::RecvError::timeout ? texts.timed_out : texts.stopped);
    else if (!got->ok())
        failure = *got->failure;
    if (failure) {
        // The worker must be told to stop before the join, or the join could wait forever. The
        // join itself has no time limit, so an attempt can end later than its deadline.
        halt();
        thread.join();
    }
    return failure;
}

std::unique_ptr<SpeakerCapture> running_capture(SpeakerBackend backend, AttemptParts& parts, std::jthread thread,
                                                SpeakerCapture::Stop stop, std::uint32_t rate) {
    AsyncRingReader reader(std::move(parts.ring.consumer), parts.ring.signals, speaker_drop_report);
    return std::make_unique<SpeakerCapture>(backend, std::move(thread), parts.failure, std::move(stop),
                                            std::move(reader), parts.device_rate, rate);
}

} // namespace

void SpeakerCapture::stop() noexcept {
    if (auto* quit = std::get_if<LoopQuitSender>(&m_stop)) {
        post_loop_quit(*quit);
    } else if (auto& keep_running = std::get<std::shared_ptr<std::atomic<bool>>>(m_stop)) {
        keep_running->store(false);
    }
    if (!m_worker.joinable()) return;
    m_worker.join();
    // Checked after the join, when the worker can no longer write to the failure. A repeated stop
    // returns above, so the failure is logged at most once.
    if (m_failure && m_failure->failed.load())
        qlog::error(speaker_log_target,
                    m_backend == SpeakerBackend::PipeWire ? ev_failed_to_join_pipewire : ev_failed_to_join_pulseaudio,
                    {{"error", m_failure->what}});
}

SpeakerStart start_speaker_capture(std::uint32_t device_rate, const SpeakerStartLimits& limits) {
    // Both limits count from this moment. With the defaults the sink query ends at 1 s, the
    // PipeWire attempt at 2 s and PulseAudio at 4.5 s. If joining the PipeWire worker took until 4
    // s, the PulseAudio deadline would move to 5 s.
    const auto started = SteadyClock::now();

    std::string pipewire_failure;
    {
        // The block ends the life of these parts before PulseAudio starts; only the failure text
        // outlives it.
        AttemptParts parts(device_rate);
        auto quit = std::make_shared<LoopQuit>();
        const auto deadline = started + limits.pipewire;
        // A slow sink query leaves the stream half the time to come up without a target.
        PipeWireLink link{std::move(parts.report_tx), std::move(parts.ring.producer), parts.ring.signals,
                          parts.device_rate, quit, started + limits.pipewire / 2};
        std::jthread thread = detail::spawn_catching_worker(
            [link = std::move(link)]() mutable { pipewire_capture_thread(std::move(link)); }, parts.failure);
        auto failed = await_report(parts, thread, deadline,
                                   {speaker_texts::pipewire_timed_out, speaker_texts::pipewire_stopped},
                                   [&] { post_loop_quit(quit); });
        // `quit` selects the loop-quit alternative of `Stop`, as `keep_running` selects the flag
        // further down, so `stop()` reaches the worker that is really running.
        if (!failed) return running_capture(SpeakerBackend::PipeWire, parts, std::move(thread), quit, device_rate);
        pipewire_failure = std::move(*failed);
    }
    qlog::warn(speaker_log_target, ev_pipewire_unavailable, {{"error", pipewire_failure}});

    // Whatever the PipeWire attempt took, PulseAudio gets at least a second.
    const auto deadline = std::max(started + limits.total, SteadyClock::now() + std::chrono::seconds(1));
    AttemptParts parts(device_rate);
    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    PulseRecordLink link{std::move(parts.report_tx), std::move(parts.ring.producer), parts.ring.signals,
                         keep_running, parts.device_rate};
    // The worker gets the starter's own deadline, so its source questions do not go on after the
    // starter has stopped waiting.
    std::jthread thread = detail::spawn_catching_worker(
        [link = std::move(link), deadline]() mutable { pulse_monitor_thread(std::move(link), deadline); },
        parts.failure);
    auto failed = await_report(parts, thread, deadline,
                               {speaker_texts::pulse_timed_out, speaker_texts::pulse_stopped},
                               [&] { keep_running->store(false); });
    if (!failed)
        return running_capture(SpeakerBackend::PulseAudio, parts, std::move(thread), keep_running, device_rate);

    // Names both causes, for example "PipeWire speaker capture failed: Failed to connect to
    // PipeWire core; PulseAudio speaker capture failed: Failed to connect to PulseAudio".
    return qrt::unexpected(std::string(speaker_texts::pipewire_failed) + pipewire_failure +
                           std::string(speaker_texts::pulse_failed) + *failed);
}

void stop_speaker_capture(std::unique_ptr<SpeakerCapture> capture) {
    if (capture) capture->stop();
}

LaneResult open_speaker_lane(const CaptureConfig& config, const std::optional<std::string>&,
                             const std::vector<std::string>&) {
    auto started = start_speaker_capture(speaker_start_rate);
    if (!started) return qrt::unexpected(CaptureError::speaker_init(std::move(started).error()));
    auto stream = make_lane_stream(std::move(*started), config);
    if (!stream) return qrt::unexpected(CaptureError(CaptureError::Code::SpeakerStreamSetupFailed));
    return RunningLane{std::nullopt, std::move(*stream)};
}

LaneFactory speaker_lane_factory(CaptureConfig config) {
    // The config is captured by value, so the factory can outlive its caller's copy and be called
    // again.
    return [config](const std::optional<std::string>& preferred, const std::vector<std::string>& avoid) {
        return open_speaker_lane(config, preferred, avoid);
    };
}

} // namespace audio_actual
