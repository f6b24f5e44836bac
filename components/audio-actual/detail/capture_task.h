// Internals of the capture task: the lane workers (startup and recovery) and the joiner.
#pragma once

#include "audio_actual/capture_stream.h"
#include "audio_actual/capture_types.h"
#include "audio_actual/echo_hooks.h"
#include "audio_actual/lane_stream.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace audio_actual::detail {

inline constexpr std::string_view stream_target = "audio_actual::capture::stream";
inline constexpr std::string_view joiner_target = "audio_actual::capture::joiner";
inline constexpr std::string_view recovery_target = "audio_actual::capture::recovery";

inline constexpr std::size_t output_capacity = 32;
inline constexpr std::size_t lane_event_capacity = 32;
inline constexpr std::size_t max_queued_chunks = 30;
inline constexpr std::size_t release_after_chunks = 5;

// A lane that comes back this long after the last sample sent while the other lane was up
// but silent gets the gap filled with silence before its first chunk.
inline constexpr auto resume_gap_limit = std::chrono::milliseconds(500);

inline constexpr auto startup_limit = std::chrono::seconds(5);
inline constexpr auto stall_limit = std::chrono::seconds(5);
inline constexpr auto stable_run = std::chrono::seconds(30);
inline constexpr int automatic_restarts = 3;

inline constexpr std::string_view startup_thread_name = "audio-capture-startup";
inline constexpr std::string_view joiner_thread_name = "quelto-capture";
inline constexpr std::string_view mic_worker_thread_name = "capture-mic";
inline constexpr std::string_view speaker_worker_thread_name = "capture-speaker";

struct LaneChunk {
    CaptureSource source;
    std::vector<float> samples;
    // The first chunk of a lane's run: when its first sample was captured (monotonic), if known.
    std::optional<qrt::Instant> first_sample_at = std::nullopt;
};
using LaneEvent = std::variant<LaneOpened, LaneFailed, LaneChunk>;

// A lane start in flight: the start thread runs the factory and delivers into `slot`; the
// start's 5 s limit runs from the thread's spawn.
struct LaneStart {
    qrt::OneShotReceiver<LaneResult> slot;
    qrt::Instant deadline;
};

// Spawns a start thread "audio-capture-startup" for the lane's factory. A thread that cannot be
// made is logged ("capture_worker_start_failed") and leaves the slot closed.
LaneStart spawn_lane_start(CaptureSource lane, const std::optional<std::string>& preferred,
                           const std::vector<std::string>& avoid, std::shared_ptr<const LaneFactory> factory,
                           const qrt::CancelToken& cancel, const qrt::Clock& clock);

struct LaneWorkerArgs {
    CaptureSource lane;
    std::optional<std::string> preferred;
    std::shared_ptr<const LaneFactory> factory;
    qrt::Receiver<LaneRequest> requests;
    qrt::Sender<LaneEvent> events;
    qrt::CancelToken cancel;
    const qrt::Clock* clock;
    // The lane's first start, when it was begun before the worker (begin_capture).
    std::optional<LaneStart> first_start = std::nullopt;
};

// The lane worker: runs until cancelled, its request channel closes or the joiner is gone.
void run_capture_recovery(LaneWorkerArgs args);

// What the startup thread runs: the factory, guarded by the lane's process-wide pending flag.
struct StartupJob {
    std::optional<std::string> preferred;
    std::vector<std::string> avoid;
    CaptureSource lane;
    std::shared_ptr<const LaneFactory> factory;
    qrt::OneShotSender<LaneResult> slot;
    qrt::CancelToken cancel;
};
void run_audio_startup(StartupJob job);

struct JoinerArgs {
    qrt::Receiver<LaneEvent> events;
    qrt::Sender<CaptureMessage> output;
    qrt::CancelToken cancel;
    std::shared_ptr<std::atomic<bool>> echo_switch;
    std::shared_ptr<EchoHooks> echo;
    std::uint64_t chunk;
    std::uint32_t sample_rate;
    const qrt::Clock* clock;
};

// The joiner: pairs the lanes' chunks and sends frames until cancelled, the lanes are gone or the
// consumer is gone.
void join_lanes(JoinerArgs args);

} // namespace audio_actual::detail
