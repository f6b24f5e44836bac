/*
 * Turns a resolved input into a running capture. A start makes a sample ring, a one-slot report
 * channel and a worker thread, then waits for the report; on success the ring's consumer and the
 * thread go into a MicCapture. The process-wide pending flag is claimed in start_mic_capture() and
 * cleared by the starter for PulseAudio, but by the worker for ALSA, so it stays set while an
 * abandoned ALSA worker is still opening its device. open_mic_lane() repeats resolve and start
 * until an input runs or none is left.
 */
#include "audio_mic/mic_start.h"

#include "audio_actual/spawn_worker.h"
#include "log/log.h"

#include <mutex>
#include <vector>

namespace audio_actual {

std::atomic<bool>& mic_startup_pending() {
    static std::atomic<bool> pending{false};
    return pending;
}

void MicCapture::stop() noexcept {
    // Makes the destructor's call after an explicit stop() do nothing. The flag is a plain bool,
    // so calls from different threads must not overlap.
    if (m_stopped) return;
    m_stopped = true;
    if (auto* pulse = std::get_if<PulseWorker>(&m_worker)) {
        // Has to come before the join: the read loop leaves only when it sees this flag cleared.
        if (pulse->keep_running) pulse->keep_running->store(false);
        if (pulse->thread.joinable()) {
            pulse->thread.join();
            // Read after the join, when the worker can no longer be writing its failure text.
            if (pulse->failure && pulse->failure->failed.load())
                qlog::error(mic_log_target, ev_failed_to_join_pulse_mic, {{"error", pulse->failure->what}});
        }
    } else if (auto* alsa = std::get_if<AlsaWorker>(&m_worker)) {
        // The message ends the worker's recv(); dropping the sender on the next line does the same
        // if the send fails.
        if (alsa->stop.valid()) (void)alsa->stop.try_send(std::monostate{});
        alsa->stop.reset();
        if (alsa->thread.joinable()) alsa->thread.join();
    }
    // Comes after the join, when the ALSA worker has already closed the device.
    m_handoff.reset(); // its last release may restore the default source
}

MicDeviceResult init_mic_device_locked(const std::optional<std::string>& preferred,
                                       const std::vector<std::string>& avoid) {
    audio_utils::AudioHostGuard lock;
    return init_mic_device(preferred, avoid);
}

namespace {

CaptureError mic_init(std::string_view detail) { return CaptureError::mic_init(std::string(detail)); }

// ALSA workers whose start gave up on them. Each is joined once it has ended, when the next
// one is handed over; one stuck in its device for good stays here and is never waited for. It
// lives on the heap for good, so that the process's exit never waits for (or kills) one.
class AbandonedWorkers {
public:
    // `ended` is set after the worker function has returned, so these joins do not wait on a
    // device. With A ended and B stuck, adopting C joins and removes A and leaves B and C in the
    // list.
    void adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_workers, [](Worker& w) {
            if (!w.ended->load()) return false;
            w.thread.join();
            return true;
        });
        m_workers.push_back({std::move(thread), std::move(ended)});
    }

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex m_mutex;
    std::vector<Worker> m_workers;
};

AbandonedWorkers& abandoned_alsa_workers() {
    static auto* workers = new AbandonedWorkers();
    return *workers;
}

MicCaptureResult start_pulse(const PulseMic& mic) {
    auto ring = make_sample_ring(ring_capacity);
    auto [report_tx, report_rx] = qrt::channel<StartupReport>(1);
    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    auto device_rate = std::make_shared<std::atomic<std::uint32_t>>(pulse_record_rate);
    auto failure = std::make_shared<WorkerFailure>();

    PulseRecordLink link{std::move(report_tx), std::move(ring.producer), ring.signals, keep_running, device_rate};
    std::jthread thread = detail::spawn_catching_worker(
        [link = std::move(link), name = mic.name]() mutable { pulse_capture_thread(std::move(link), std::move(name)); },
        failure);

    auto got = report_rx.recv_until(std::chrono::steady_clock::now() + mic_start_limit);
    // Cleared by the starter whatever the outcome, because no PulseAudio worker outlives a failed
    // start: give_up joins it.
    mic_startup_pending().store(false);
    report_rx.close();

    // Clearing the flag cuts short the worker's waits for the context and the stream and ends its
    // read loop, so the join can finish. A worker that has already ended is joined in the same
    // way.
    const auto give_up = [&](CaptureError error) -> MicCaptureResult {
        keep_running->store(false);
        thread.join();
        return qrt::unexpected(std::move(error));
    };
    if (!got) {
        if (got.error() == qrt::RecvError::timeout) return give_up(mic_init(mic_start_timed_out));
        // Any other receive error means the worker dropped its report channel without sending.
        return give_up(mic_init(mic_stopped_during_init));
    }
    if (!got->ok()) return give_up(mic_init(*got->failure));

    AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
    MicCapture::PulseWorker worker{keep_running, std::move(thread), failure};
    return std::make_unique<MicCapture>(std::move(reader), std::move(worker), nullptr, pulse_record_rate);
}

MicCaptureResult start_alsa(AlsaMic& mic) {
    // The device can be taken out of the record only once. A second start on the same record
    // panics, which is why open_mic_lane() resolves again after each failed start.
    if (!mic.device) qlog::panic("mic device already dropped");
    audio_utils::AlsaDevice device = std::move(*mic.device);
    mic.device.reset();
    auto handoff = std::move(mic.bluetooth_handoff);
    const MicInputConfig config = mic.config;

    auto ring = make_sample_ring(ring_capacity);
    auto [report_tx, report_rx] = qrt::channel<StartupReport>(1);
    auto [stop_tx, stop_rx] = qrt::unbounded_channel<std::monostate>();

    AlsaMicWorker work{std::move(report_tx), std::move(stop_rx), std::move(device), std::move(ring.producer),
                       ring.signals, config};
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // `ended` is set only after run_alsa_mic_worker() has returned, with the device closed on the
    // way; AbandonedWorkers relies on that.
    std::jthread thread = detail::spawn_worker([work = std::move(work), ended]() mutable {
        run_alsa_mic_worker(std::move(work));
        ended->store(true);
    });

    // The worker clears the startup-pending flag itself, before its report.
    auto got = report_rx.recv_until(std::chrono::steady_clock::now() + mic_start_limit);
    report_rx.close();

    if (!got) {
        if (got.error() == qrt::RecvError::timeout) {
            (void)stop_tx.try_send(std::monostate{});
            // A worker still busy opening its device cannot be interrupted, and destroying the
            // jthread here would join it and block the starter. The stop message waits in its
            // queue: once past the open, the worker reads it, closes the device and ends.
            abandoned_alsa_workers().adopt(std::move(thread), std::move(ended));
            return qrt::unexpected(mic_init(mic_start_timed_out));
        }
        thread.join();
        return qrt::unexpected(mic_init(mic_stopped_during_init));
    }
    // A worker that reports a failure returns right after the report, so this join is short.
    if (!got->ok()) {
        thread.join();
        return qrt::unexpected(mic_init(*got->failure));
    }
    AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
    return std::make_unique<MicCapture>(std::move(reader), MicCapture::AlsaWorker{std::move(stop_tx), std::move(thread)},
                                        std::move(handoff), config.sample_rate);
}

// Has to be called before start_mic_capture(), which empties an ALSA record; afterwards only the
// placeholder name would come back.
std::string display_name(const MicDevice& device) {
    if (const auto* pulse = std::get_if<PulseMic>(&device)) return pulse->description;
    const auto& alsa = std::get<AlsaMic>(device);
    std::string name = alsa.device ? alsa.device->name() : std::string();
    return name.empty() ? std::string(unknown_microphone) : name;
}

} // namespace

MicCaptureResult start_mic_capture(MicDevice& device) {
    bool expected = false;
    // Claims the flag in one atomic step: of two threads starting at once, one goes on and the
    // other fails without touching its device.
    if (!mic_startup_pending().compare_exchange_strong(expected, true))
        return qrt::unexpected(mic_init(mic_startup_still_pending));
    if (auto* pulse = std::get_if<PulseMic>(&device)) return start_pulse(*pulse);
    return start_alsa(std::get<AlsaMic>(device));
}

void stop_pulse_mic_thread(std::unique_ptr<MicCapture> capture) {
    if (capture) capture->stop();
}

LaneResult open_mic_lane(const CaptureConfig& config, const std::optional<std::string>& preferred,
                         const std::vector<std::string>& avoid) {
    // An early exit that saves probing the devices. The real claim is made later, in
    // start_mic_capture().
    if (mic_startup_pending().load()) return qrt::unexpected(mic_init(mic_startup_still_pending));
    std::vector<std::string> skip = avoid;

    auto resolved = init_mic_device_locked(preferred, skip);
    if (!resolved) {
        // When avoiding inputs leaves nothing, the avoid list is dropped, since an avoided input
        // is better than none. With an empty list the retry would only repeat the same search.
        if (skip.empty()) return qrt::unexpected(std::move(resolved).error());
        skip.clear();
        resolved = init_mic_device_locked(preferred, skip);
        if (!resolved) return qrt::unexpected(std::move(resolved).error());
    }

    // Each failed start adds its name to `skip`, so the next resolve moves on. With inputs A and
    // B, a failed A makes `skip` {A} and B is tried; if B fails too, nothing is left and the
    // resolver's error is returned.
    for (;;) {
        const std::string name = display_name(*resolved);
        auto started = start_mic_capture(*resolved);
        if (started) {
            auto stream = make_lane_stream(std::move(*started), config);
            // A failure here is final: the microphone did start, and no other input is tried.
            if (!stream) return qrt::unexpected(CaptureError(CaptureError::Code::MicStreamSetupFailed));
            return RunningLane{name, std::move(*stream)};
        }
        skip.push_back(name);
        // Still set after an ALSA start that timed out while its worker is opening the device.
        // Another start would only be refused, so the timeout error is returned now.
        if (mic_startup_pending().load()) return qrt::unexpected(std::move(started).error());
        resolved = init_mic_device_locked(preferred, skip);
        if (!resolved) return qrt::unexpected(std::move(resolved).error());
    }
}

LaneFactory mic_lane_factory(CaptureConfig config) {
    return [config](const std::optional<std::string>& preferred, const std::vector<std::string>& avoid) {
        return open_mic_lane(config, preferred, avoid);
    };
}

} // namespace audio_actual
