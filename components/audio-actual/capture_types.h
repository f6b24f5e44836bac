// Types shared by all of audio capture and by its consumer (the recording pipeline):
// the capture's configuration, lane identity, lane errors, the joined frames and the messages of
// the capture stream. Plain values; no threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace audio_actual {

// Chunking of a capture; both values must be above zero. Recordings use 1,920 at 16,000 Hz.
struct CaptureConfig {
    std::uint64_t chunk = 1920;
    std::uint32_t sample_rate = 16000;
};

enum class CaptureSource : std::uint8_t { Mic = 0, Speaker = 1 };
// "Mic" or "Speaker"
std::string_view to_string(CaptureSource source);

// The error of a lane. Only MicInit and SpeakerInit carry a detail.
class CaptureError {
public:
    enum class Code : std::uint8_t {
        NoInputDevice = 0,
        MicOpenFailed = 1,
        MicStreamSetupFailed = 2,
        MicInit = 3,
        SpeakerStreamSetupFailed = 4,
        SpeakerInit = 5,
        MicResampleFailed = 6,
        SpeakerResampleFailed = 7,
        MicStreamEnded = 8,
        SpeakerStreamEnded = 9,
    };

    explicit CaptureError(Code code, std::string detail = {}) : m_code(code), m_detail(std::move(detail)) {}
    static CaptureError mic_init(std::string detail) { return CaptureError(Code::MicInit, std::move(detail)); }
    static CaptureError speaker_init(std::string detail) {
        return CaptureError(Code::SpeakerInit, std::move(detail));
    }
    // MicInit for Mic, SpeakerInit for Speaker.
    static CaptureError lane_init(CaptureSource source, std::string detail) {
        return source == CaptureSource::Mic ? mic_init(std::move(detail)) : speaker_init(std::move(detail));
    }

    Code code() const noexcept { return m_code; }
    const std::string& detail() const noexcept { return m_detail; }
    // Display and log text, e.g. "mic_open_failed" or
    // "microphone capture initialization failed: " + detail.
    std::string text() const;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;

private:
    Code m_code;
    std::string m_detail;
};

// Error texts of this component.
namespace texts {
inline constexpr std::string_view no_input_device = "no input device found";
inline constexpr std::string_view mic_open_failed = "mic_open_failed";
inline constexpr std::string_view mic_stream_setup_failed = "mic_stream_setup_failed";
inline constexpr std::string_view mic_init_prefix = "microphone capture initialization failed: ";
inline constexpr std::string_view speaker_stream_setup_failed = "speaker_stream_setup_failed";
inline constexpr std::string_view speaker_init_prefix = "system audio capture initialization failed: ";
inline constexpr std::string_view mic_resample_failed = "mic_resample_failed";
inline constexpr std::string_view speaker_resample_failed = "speaker_resample_failed";
inline constexpr std::string_view mic_stream_ended = "mic_stream_ended";
inline constexpr std::string_view speaker_stream_ended = "speaker_stream_ended";

// Lane start and recovery details (wrapped in MicInit / SpeakerInit).
inline constexpr std::string_view startup_timed_out = "audio startup timed out";
inline constexpr std::string_view channel_closed = "channel closed";
inline constexpr std::string_view stream_ended = "audio stream ended";
inline constexpr std::string_view stream_stalled = "audio stream stopped delivering frames";
inline constexpr std::string_view retry_requested = "retry requested";
inline constexpr std::string_view capture_cancelled = "capture cancelled";
inline constexpr std::string_view startup_pending = "previous audio startup is still pending";
} // namespace texts

// A shared, immutable run of samples; never copied on the way to the consumer.
using SampleSlice = std::shared_ptr<const std::vector<float>>;
inline SampleSlice make_slice(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

// One joined chunk. `extra` is the echo-cancelled microphone, present only when both lanes were
// up, echo cancellation is on and the step succeeded. In a filler frame `mic` and `speaker` are
// the same all-zero slice.
struct AudioFrame {
    bool filler = false;
    SampleSlice mic;
    SampleSlice speaker;
    SampleSlice extra; // null when absent
};

// A lane started or restarted; `device` is the microphone's name (absent for system audio).
struct LaneOpened {
    CaptureSource source;
    std::optional<std::string> device;
};
// A lane failed to start, ended or stalled; it is down until the next LaneOpened.
struct LaneFailed {
    CaptureSource source;
    CaptureError error;
};
// Never sent by the capture task; a consumer that receives it ends the recording.
struct CaptureFatal {
    CaptureError error;
};

using CaptureMessage = std::variant<AudioFrame, LaneOpened, LaneFailed, CaptureFatal>;

// The item of a lane's request channel.
struct LaneRequest {
    std::optional<std::string> device; // microphone to prefer (the system-audio lane ignores it)
    bool force = false;                // restart even while the lane delivers
};

} // namespace audio_actual
