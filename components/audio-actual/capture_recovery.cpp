// Lane workers: start a lane's factory on a start thread (5 s limit), forward its chunks, notice
// when it ends, fails or stalls, and restart it with pauses of 1, 2 and 4 s, then only on request.
#include "audio_actual/detail/capture_task.h"

#include "log/log.h"
#include "runtime/thread.h"

#include <algorithm>

namespace audio_actual {

namespace {

// Start threads are never joined and may outlive everything else, the process's static
// destructors included: what they touch lives on the heap and is never destroyed.
struct StartupRegistry {
    // One flag per lane: a factory of that lane is running on some start thread.
    std::atomic<bool> pending[2] = {false, false};
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

StartupRegistry& startups() {
    static auto* registry = new StartupRegistry();
    return *registry;
}

} // namespace

bool wait_for_startup_threads(std::chrono::milliseconds limit) {
    auto& r = startups();
    std::unique_lock lock(r.mutex);
    return r.done.wait_for(lock, limit, [&] { return r.running == 0; });
}

namespace detail {

void run_audio_startup(StartupJob job) {
    auto& pending = startups().pending[static_cast<int>(job.lane)];
    std::optional<LaneResult> result;
    if (job.cancel.is_cancelled()) {
        result.emplace(qrt::unexpected(CaptureError::lane_init(job.lane, std::string(texts::capture_cancelled))));
    } else if (bool expected = false; !pending.compare_exchange_strong(expected, true)) {
        result.emplace(qrt::unexpected(CaptureError::lane_init(job.lane, std::string(texts::startup_pending))));
    } else {
        try {
            result.emplace((*job.factory)(job.preferred, job.avoid));
        } catch (const std::exception& e) {
            // A factory that throws delivers nothing: the worker sees the slot closed.
            qlog::error(recovery_target, "audio_startup_failed",
                        {{"channel", to_string(job.lane)}, {"error", e.what()}});
        } catch (...) {
            qlog::error(recovery_target, "audio_startup_failed",
                        {{"channel", to_string(job.lane)}, {"error", "unknown exception"}});
        }
        pending.store(false);
    }
    // A result nobody waits for any more is destroyed here, which stops its capture.
    if (result) job.slot.send(std::move(*result));
}

LaneStart spawn_lane_start(CaptureSource lane, const std::optional<std::string>& preferred,
                           const std::vector<std::string>& avoid, std::shared_ptr<const LaneFactory> factory,
                           const qrt::CancelToken& cancel, const qrt::Clock& clock) {
    auto [slot_tx, slot_rx] = qrt::oneshot<LaneResult>();
    LaneStart start{std::move(slot_rx), clock.now() + startup_limit};
    auto& registry = startups();
    {
        std::lock_guard lock(registry.mutex);
        ++registry.running;
    }
    // A start thread that cannot be made is this lane's failed start, not a broken invariant:
    // its job (and the slot's sender) is dropped, so the wait sees the slot closed.
    auto failed = qrt::try_spawn_detached(
        std::string(startup_thread_name),
        [job = StartupJob{preferred, avoid, lane, std::move(factory), std::move(slot_tx), cancel},
         &registry]() mutable {
            struct Done {
                StartupRegistry& registry;
                ~Done() {
                    std::lock_guard lock(registry.mutex);
                    --registry.running;
                    registry.done.notify_all();
                }
            } done{registry};
            run_audio_startup(std::move(job));
        });
    if (failed) {
        {
            std::lock_guard lock(registry.mutex);
            --registry.running;
        }
        qlog::error(recovery_target, "capture_worker_start_failed", {{"channel", to_string(lane)}, {"error", *failed}});
    }
    return start;
}

namespace {

using Clock = std::chrono::steady_clock;

class LaneWorker {
public:
    explicit LaneWorker(LaneWorkerArgs args)
        : m_lane(args.lane), m_preferred(std::move(args.preferred)), m_factory(std::move(args.factory)),
          m_requests(std::move(args.requests)), m_events(std::move(args.events)), m_cancel(std::move(args.cancel)),
          m_clock(*args.clock), m_first_start(std::move(args.first_start)) {
        m_requests.set_notifier(&m_wake);
        m_cancel_sub = m_cancel.notify_on_cancel(m_wake);
    }

    ~LaneWorker() {
        m_running.reset();
        m_requests.set_notifier(nullptr);
    }

    void run() {
        enum class Next { start, end };
        Next next = Next::start;
        while (next == Next::start) next = start() ? Next::start : Next::end;
    }

private:
    // Failure outcome of a state: restart (true) or end (false).
    using Step = bool;

    CaptureError lane_error(std::string_view detail) const {
        return CaptureError::lane_init(m_lane, std::string(detail));
    }

    bool send(LaneEvent event) { return m_events.send(std::move(event)); }

    void wait(qrt::Instant deadline, qrt::Notifier* extra = nullptr) {
        qrt::Notifier* sources[] = {&m_wake, extra};
        m_clock.wait(std::span<qrt::Notifier* const>(sources, extra ? 2 : 1), deadline);
    }

    // Start: run the factory on a start thread (or take over the one begun before this worker)
    // and wait at most 5 s for it.
    Step start() {
        m_reported = false;
        LaneStart begun = m_first_start ? std::move(*m_first_start)
                                        : spawn_lane_start(m_lane, m_preferred, m_excluded, m_factory, m_cancel, m_clock);
        m_first_start.reset();
        auto& slot_rx = begun.slot;
        slot_rx.set_notifier(&m_wake);
        const auto deadline = begun.deadline;

        for (;;) {
            if (m_cancel.is_cancelled()) return end(slot_rx);
            auto r = slot_rx.try_recv();
            if (r) {
                LaneResult result = std::move(r).value();
                slot_rx.set_notifier(nullptr);
                if (!result) return failure(std::move(result).error());
                m_running = std::move(*result);
                m_first_chunk_at.reset();
                m_last_data_at = m_clock.now();
                return running();
            }
            if (r.error() == qrt::RecvError::closed) {
                slot_rx.set_notifier(nullptr);
                return failure(lane_error(texts::channel_closed));
            }
            if (m_clock.now() >= deadline) return timed_out(slot_rx);
            wait(deadline);
        }
    }

    Step end(qrt::OneShotReceiver<LaneResult>& slot) {
        slot.set_notifier(nullptr);
        return false;
    }

    Step timed_out(qrt::OneShotReceiver<LaneResult>& slot) {
        if (!send(LaneFailed{m_lane, lane_error(texts::startup_timed_out)})) return end(slot);
        m_reported = true;
        for (;;) {
            if (m_cancel.is_cancelled()) return end(slot);
            auto r = slot.try_recv();
            // Whatever comes late (a lane, an error, or nothing) is dropped; a lane stops here.
            if (r || r.error() == qrt::RecvError::closed) break;
            wait(qrt::never);
        }
        slot.set_notifier(nullptr);
        return failure(lane_error(texts::startup_timed_out));
    }

    Step running() {
        auto& stream = *m_running->stream;
        for (;;) {
            if (m_cancel.is_cancelled()) return false;
            auto request = m_requests.try_recv();
            if (request) {
                if (auto restart = take_request(*request)) return failure(std::move(*restart));
                continue;
            }
            if (request.error() == qrt::RecvError::closed) return false;

            auto item = stream.poll_next();
            const auto now = m_clock.now();
            switch (item.kind) {
            case LaneItem::Kind::chunk:
                if (!item.samples.empty()) {
                    m_last_data_at = now;
                    if (!m_first_chunk_at) {
                        m_first_chunk_at = now;
                        if (!send(LaneOpened{m_lane, m_running->device})) return false;
                    } else if (now - *m_first_chunk_at >= stable_run) {
                        m_attempts = 0;
                        m_excluded.clear();
                    }
                    if (!send(LaneChunk{m_lane, std::move(item.samples), item.first_sample_at})) return false;
                    continue;
                }
                break; // an empty chunk is no data
            case LaneItem::Kind::ended:
                exclude_running_device();
                return failure(lane_error(texts::stream_ended));
            case LaneItem::Kind::error:
                exclude_running_device();
                return failure(lane_error(item.error->text()));
            case LaneItem::Kind::pending: break;
            }
            // Data first: the stall limit only counts while the stream has nothing for us.
            const auto stall_at = m_last_data_at + stall_limit;
            if (now >= stall_at) {
                exclude_running_device();
                return failure(lane_error(texts::stream_stalled));
            }
            if (item.kind == LaneItem::Kind::pending) wait(stall_at, &stream.waker());
        }
    }

    void exclude_running_device() {
        if (m_running && m_running->device) m_excluded.push_back(*m_running->device);
    }

    // A request while running: the restart error, or nothing when the request is dropped.
    std::optional<CaptureError> take_request(const LaneRequest& request) {
        const bool restart = !m_first_chunk_at || request.force ||
                             (m_lane == CaptureSource::Mic && request.device != m_preferred);
        if (!restart) return std::nullopt;
        m_preferred = request.device;
        m_attempts = 0;
        m_excluded.clear();
        m_restart_now = true;
        return lane_error(texts::retry_requested);
    }

    Step failure(CaptureError error) {
        m_running.reset(); // stops the lane's capture
        if (!m_reported && !send(LaneFailed{m_lane, std::move(error)})) return false;
        if (m_restart_now) {
            m_restart_now = false;
            return true;
        }
        std::optional<qrt::Instant> resume_at;
        if (m_attempts < automatic_restarts) {
            resume_at = m_clock.now() + std::chrono::seconds(1 << m_attempts);
        }
        ++m_attempts;
        for (;;) {
            if (m_cancel.is_cancelled()) return false;
            auto request = m_requests.try_recv();
            if (request) {
                m_preferred = request->device;
                m_attempts = 0;
                m_excluded.clear();
                return true;
            }
            if (request.error() == qrt::RecvError::closed) return false;
            if (resume_at && m_clock.now() >= *resume_at) return true;
            wait(resume_at.value_or(qrt::never));
        }
    }

    CaptureSource m_lane;
    std::optional<std::string> m_preferred;
    std::shared_ptr<const LaneFactory> m_factory;
    qrt::Receiver<LaneRequest> m_requests;
    qrt::Sender<LaneEvent> m_events;
    qrt::CancelToken m_cancel;
    const qrt::Clock& m_clock;
    qrt::Notifier m_wake;
    qrt::CancelToken::Subscription m_cancel_sub;

    std::vector<std::string> m_excluded;
    int m_attempts = 0;
    bool m_reported = false;
    bool m_restart_now = false;
    std::optional<LaneStart> m_first_start;
    std::optional<RunningLane> m_running;
    std::optional<qrt::Instant> m_first_chunk_at;
    qrt::Instant m_last_data_at{};
};

} // namespace

void run_capture_recovery(LaneWorkerArgs args) {
    LaneWorker worker(std::move(args));
    worker.run();
}

} // namespace detail
} // namespace audio_actual
