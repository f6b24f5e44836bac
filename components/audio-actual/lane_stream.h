// Lane streams and lane factories: how a capture back end (PulseAudio, ALSA, PipeWire) plugs
// into the capture.
//
// Contract for a back end:
// - Its capture start creates a SampleRing, hands the producer and the signals to its worker,
//   waits (bounded) for the worker's StartupReport and, on success, returns a LaneCapture that
//   owns the AsyncRingReader (report name mic_drop_report / speaker_drop_report).
// - LaneCapture::stop() stops the worker and joins it (or, for a worker that is never joined,
//   tells it to stop); it must be idempotent. The lane stream calls it before it releases
//   anything else, and its destructor calls it again to be safe.
// - start_rate() is the device rate at start. A back end whose rate can change while running
//   (PipeWire negotiation) also returns its `device_rate` cell, rewritten by the worker; the lane
//   stream then reads it once per batch and follows a change.
// - make_lane_stream() wraps the capture into the lane stream that yields chunks at the target
//   rate. If it fails (no resampler for the ratio), the capture has been stopped and the back end
//   returns MicStreamSetupFailed / SpeakerStreamSetupFailed.
// - A LaneFactory opens one lane: (preferred device, names to avoid) -> RunningLane or
//   CaptureError. It blocks (up to its own 5 s limits) and runs on the lane's start thread
//   "audio-capture-startup", never on a capture thread.
//
// A lane stream is polled from one thread at a time (the lane worker).
#pragma once

#include "audio_actual/capture_types.h"
#include "resampler/resample_driver.h"
#include "runtime/clock.h"
#include "runtime/expected.h"
#include "runtime/notifier.h"
#include "audio_actual/sample_ring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio_actual {

// A running capture of one back end, as the lane stream sees it.
class LaneCapture {
public:
    virtual ~LaneCapture() = default;
    // Stops the worker (and joins it where the back end joins). Idempotent.
    virtual void stop() noexcept = 0;
    virtual AsyncRingReader& reader() noexcept = 0;
    virtual std::uint32_t start_rate() const noexcept = 0;
    // The worker's current device rate, when it can change while running; null otherwise.
    virtual const std::atomic<std::uint32_t>* device_rate() const noexcept { return nullptr; }
};

struct LaneItem {
    enum class Kind { chunk, error, ended, pending };
    Kind kind = Kind::pending;
    std::vector<float> samples;                  // chunk
    std::optional<resampler::ResampleError> error; // error
    // First chunk of a stream: when its first sample was captured, when the back end says.
    std::optional<qrt::Instant> first_sample_at;

    static LaneItem chunk(std::vector<float> s, std::optional<qrt::Instant> first_sample_at = std::nullopt) {
        return {Kind::chunk, std::move(s), std::nullopt, first_sample_at};
    }
    static LaneItem failed(resampler::ResampleError e) { return {Kind::error, {}, std::move(e), std::nullopt}; }
    static LaneItem end() { return {Kind::ended, {}, std::nullopt, std::nullopt}; }
    static LaneItem pending() { return {Kind::pending, {}, std::nullopt, std::nullopt}; }
};

// Chunks of one lane at the capture's target rate. Destroying it stops the capture first.
class LaneStream {
public:
    virtual ~LaneStream() = default;
    // A chunk (normally `chunk` samples; shorter only at the end or right before a rate change),
    // a resampler error, the end (on every poll once ended), or pending. The first chunk carries
    // the capture time of its first sample when the back end stamped one.
    virtual LaneItem poll_next() = 0;
    // Fires when a poll that returned pending may now give something.
    virtual qrt::Notifier& waker() noexcept = 0;
};

// The lane stream over a capture's ring: pass-through when the capture's start rate equals the
// target rate, else a resampler for target / start rate with input chunk max(chunk, 1).
qrt::Expected<std::unique_ptr<LaneStream>, resampler::ResampleError>
make_lane_stream(std::unique_ptr<LaneCapture> capture, CaptureConfig config,
                 const qrt::Clock& clock = qrt::steady());

// What a factory returns: the opened device's name (the microphone's display name; none for
// system audio) and its stream.
struct RunningLane {
    std::optional<std::string> device;
    std::unique_ptr<LaneStream> stream;
};
using LaneResult = qrt::Expected<RunningLane, CaptureError>;
using LaneFactory = std::function<LaneResult(const std::optional<std::string>& preferred,
                                             const std::vector<std::string>& avoid)>;

} // namespace audio_actual
