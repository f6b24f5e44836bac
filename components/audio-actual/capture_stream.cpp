// start_capture and the CaptureStream handle: owns the joiner thread and the two lane worker
// threads and joins them when dropped.
#include "audio_actual/capture_stream.h"

#include "audio_actual/detail/capture_task.h"

#include "log/log.h"
#include "runtime/thread.h"

#include <string>
#include <thread>

namespace audio_actual {

namespace {

class ThreadedCaptureStream final : public CaptureStream {
public:
    ThreadedCaptureStream(qrt::Receiver<CaptureMessage> output, qrt::CancelToken cancel)
        : m_output(std::move(output)), m_cancel(std::move(cancel)) {}

    ~ThreadedCaptureStream() override {
        m_cancel.cancel();
        m_output.close();
        m_threads.clear(); // joins
    }

    std::optional<CaptureMessage> next() override { return m_output.recv(); }

    qrt::RecvResult<CaptureMessage> next_until(qrt::Instant deadline) override {
        return m_output.recv_until(deadline);
    }

    void adopt(std::jthread thread) { m_threads.push_back(std::move(thread)); }

private:
    qrt::Receiver<CaptureMessage> m_output;
    qrt::CancelToken m_cancel;
    std::vector<std::jthread> m_threads;
};

} // namespace

namespace detail {

struct LaunchState {
    CaptureConfig config;
    std::optional<std::string> preferred_mic;
    std::shared_ptr<EchoHooks> echo;
    const qrt::Clock* clock;
    qrt::CancelToken cancel;
    std::shared_ptr<const LaneFactory> mic_factory;
    std::shared_ptr<const LaneFactory> speaker_factory;
    std::optional<LaneStart> mic_start;
    std::optional<LaneStart> speaker_start;
    bool handed_over = false;

    ~LaunchState() {
        if (!handed_over) cancel.cancel();
    }
};

} // namespace detail

CaptureLaunch::CaptureLaunch(std::unique_ptr<detail::LaunchState> state) : m_state(std::move(state)) {}
CaptureLaunch::CaptureLaunch(CaptureLaunch&&) noexcept = default;
CaptureLaunch& CaptureLaunch::operator=(CaptureLaunch&&) noexcept = default;
CaptureLaunch::~CaptureLaunch() = default;

CaptureLaunch begin_capture(CaptureConfig config, std::optional<std::string> preferred_mic, CaptureBackends backends) {
    if (config.chunk == 0 || config.sample_rate == 0)
        qlog::panic("capture chunk and sample rate must be above zero");
    auto state = std::make_unique<detail::LaunchState>();
    state->config = config;
    state->preferred_mic = std::move(preferred_mic);
    state->echo = std::move(backends.echo);
    state->clock = backends.clock ? backends.clock : &qrt::steady();
    state->mic_factory = std::make_shared<const LaneFactory>(std::move(backends.mic));
    state->speaker_factory = std::make_shared<const LaneFactory>(std::move(backends.speaker));
    // Both devices open at once; nothing that the capture's setup still does waits for them.
    state->mic_start = detail::spawn_lane_start(CaptureSource::Mic, state->preferred_mic, {}, state->mic_factory,
                                                state->cancel, *state->clock);
    state->speaker_start = detail::spawn_lane_start(CaptureSource::Speaker, std::nullopt, {},
                                                    state->speaker_factory, state->cancel, *state->clock);
    return CaptureLaunch(std::move(state));
}

CaptureHandles start_capture(CaptureConfig config, std::optional<std::string> preferred_mic, bool echo,
                             CaptureBackends backends) {
    return start_capture(begin_capture(config, std::move(preferred_mic), std::move(backends)), echo);
}

CaptureHandles start_capture(CaptureLaunch launch, bool echo) {
    detail::LaunchState& state = *launch.m_state;
    state.handed_over = true;
    const CaptureConfig config = state.config;
    const qrt::Clock* clock = state.clock;
    qrt::CancelToken cancel = state.cancel;

    auto [out_tx, out_rx] = qrt::channel<CaptureMessage>(detail::output_capacity);
    auto [mic_tx, mic_rx] = qrt::unbounded_channel<LaneRequest>();
    auto [spk_tx, spk_rx] = qrt::unbounded_channel<LaneRequest>();
    auto echo_switch = std::make_shared<std::atomic<bool>>(echo);
    auto [event_tx, event_rx] = qrt::channel<detail::LaneEvent>(detail::lane_event_capacity);

    auto stream = std::make_unique<ThreadedCaptureStream>(std::move(out_rx), cancel);

    detail::JoinerArgs joiner{std::move(event_rx), std::move(out_tx), cancel, echo_switch,
                              std::move(state.echo), config.chunk, config.sample_rate, clock};
    stream->adopt(qrt::spawn_named(std::string(detail::joiner_thread_name),
                                   [args = std::move(joiner)]() mutable { detail::join_lanes(std::move(args)); }));

    detail::LaneWorkerArgs mic{CaptureSource::Mic, std::move(state.preferred_mic), state.mic_factory,
                               std::move(mic_rx), event_tx, cancel, clock, std::move(state.mic_start)};
    detail::LaneWorkerArgs speaker{CaptureSource::Speaker, std::nullopt, state.speaker_factory, std::move(spk_rx),
                                   std::move(event_tx), cancel, clock, std::move(state.speaker_start)};
    stream->adopt(qrt::spawn_named(std::string(detail::mic_worker_thread_name), [args = std::move(mic)]() mutable {
        detail::run_capture_recovery(std::move(args));
    }));
    stream->adopt(qrt::spawn_named(std::string(detail::speaker_worker_thread_name),
                                   [args = std::move(speaker)]() mutable {
                                       detail::run_capture_recovery(std::move(args));
                                   }));

    CaptureHandles handles;
    handles.stream = std::move(stream);
    handles.reopen = [mic_tx = mic_tx, spk_tx = spk_tx](std::optional<std::string> device, bool force) {
        mic_tx.send(LaneRequest{device, force});
        spk_tx.send(LaneRequest{std::move(device), false});
    };
    handles.reopen_system_audio = [echo_switch, spk_tx = std::move(spk_tx)](bool on) {
        echo_switch->store(on);
        spk_tx.send(LaneRequest{std::nullopt, true});
    };
    return handles;
}

} // namespace audio_actual
