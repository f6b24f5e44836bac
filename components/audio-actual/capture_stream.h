// The capture as the recording pipeline sees it: start_capture() starts the microphone lane and
// the system-audio lane and returns a stream of CaptureMessage values plus two control calls.
//
// Contract:
// - begin_capture() starts each lane's factory on a thread "audio-capture-startup"; start_capture()
//   starts three threads: "quelto-capture" (the joiner) and one lane worker per lane
//   ("capture-mic", "capture-speaker"), whose first start is the one begun. Start threads are
//   never joined (a factory that overruns its 5 s is left to finish; its late result is
//   dropped, which stops that capture).
// - Destroying the CaptureStream cancels the capture, drops every queued message and joins the
//   three threads before it returns (it waits for back ends to stop, nothing else).
// - next()/next_until() are called from one consumer thread at a time. reopen and
//   reopen_system_audio may be called from any thread, also after the stream is gone (then they
//   do nothing).
#pragma once

#include "audio_actual/capture_types.h"
#include "audio_actual/echo_hooks.h"
#include "audio_actual/lane_stream.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace audio_actual {

// What a capture runs on. The recording pipeline passes the real back ends and echo services;
// tests pass fakes and a ManualClock.
struct CaptureBackends {
    LaneFactory mic;
    LaneFactory speaker;
    std::shared_ptr<EchoHooks> echo; // null: echo cancellation is never available
    const qrt::Clock* clock = &qrt::steady();
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The next message; nothing once the capture task has ended and every message was taken.
    virtual std::optional<CaptureMessage> next() = 0;
    // A message, RecvError::timeout at the deadline (real clock), or RecvError::closed at the end.
    virtual qrt::RecvResult<CaptureMessage> next_until(qrt::Instant deadline) = 0;
};

struct CaptureHandles {
    std::unique_ptr<CaptureStream> stream;
    // Asks the microphone lane (with `force`) and the system-audio lane (without) to reopen.
    std::function<void(std::optional<std::string> device, bool force)> reopen;
    // Sets the echo switch, then forces the system-audio lane to reopen.
    std::function<void(bool echo)> reopen_system_audio;
};

// Waits (at most `limit`) until no lane start thread is still inside a factory. For the
// program's shutdown: start threads are never joined, and one may still be opening a device.
bool wait_for_startup_threads(std::chrono::milliseconds limit);

namespace detail {
struct LaunchState;
}

// A capture whose lanes are already opening. begin_capture() starts both lanes' first starts
// at once, so that their devices open, and capture into their rings, while the caller finishes
// its own setup; start_capture() then runs the capture on them and keeps what they captured.
// Destroyed without start_capture(), it cancels the starts: a lane that opens anyway is stopped
// when its result is dropped.
class CaptureLaunch {
public:
    explicit CaptureLaunch(std::unique_ptr<detail::LaunchState> state);
    CaptureLaunch(CaptureLaunch&&) noexcept;
    CaptureLaunch& operator=(CaptureLaunch&&) noexcept;
    ~CaptureLaunch();

private:
    friend CaptureHandles start_capture(CaptureLaunch launch, bool echo);
    std::unique_ptr<detail::LaunchState> m_state;
};

// Panics when config.chunk or config.sample_rate is zero.
CaptureLaunch begin_capture(CaptureConfig config, std::optional<std::string> preferred_mic, CaptureBackends backends);
CaptureHandles start_capture(CaptureLaunch launch, bool echo);

// begin_capture() and start_capture() in one.
CaptureHandles start_capture(CaptureConfig config, std::optional<std::string> preferred_mic, bool echo,
                             CaptureBackends backends);

} // namespace audio_actual
