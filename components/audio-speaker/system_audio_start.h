// System-audio capture start: a PipeWire stream on a sink's output first, a PulseAudio record
// stream on a sink's monitor when PipeWire does not come up; and the system-audio lane's
// factory on top of it.
//
// Contract:
// - start_speaker_capture() blocks: the PipeWire attempt gets `limits.pipewire`, the PulseAudio
//   attempt what is left of `limits.total`, so that the whole start, fallback included, fits in
//   a lane's 5 s start limit. A failed attempt's worker is stopped and joined before the next
//   step: the two back ends never run at once.
// - A SpeakerCapture owns its worker thread: stop() (idempotent; run by the destructor and by
//   the lane stream before it releases anything) posts the loop quit or clears keep_running,
//   then joins the thread.
// - open_speaker_lane() runs on the lane's start thread, never on a capture thread.
#pragma once

#include "audio_actual/lane_stream.h"
#include "audio_mic/mic_start.h"
#include "audio_speaker/pipewire_capture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace audio_actual {

inline constexpr std::string_view ev_pipewire_unavailable = "pipewire_capture_unavailable";
inline constexpr std::string_view ev_failed_to_join_pipewire = "failed_to_join_pipewire_thread";
inline constexpr std::string_view ev_failed_to_join_pulseaudio = "failed_to_join_pulseaudio_thread";

namespace speaker_texts {
inline constexpr std::string_view pipewire_timed_out = "Timed out initializing PipeWire speaker capture";
inline constexpr std::string_view pipewire_stopped = "PipeWire speaker capture stopped during initialization";
inline constexpr std::string_view pulse_timed_out = "Timed out initializing PulseAudio speaker capture";
inline constexpr std::string_view pulse_stopped = "PulseAudio speaker capture stopped during initialization";
inline constexpr std::string_view pipewire_failed = "PipeWire speaker capture failed: ";
inline constexpr std::string_view pulse_failed = "; PulseAudio speaker capture failed: ";
} // namespace speaker_texts

inline constexpr std::uint32_t speaker_start_rate = 48000;

enum class SpeakerBackend : std::uint8_t { PipeWire, PulseAudio };

// How long a start may take. The PipeWire attempt (connection, sink query, first streaming
// state) is cut at `pipewire`, its sink query at half of it; the PulseAudio attempt ends at
// `total` after the start.
struct SpeakerStartLimits {
    std::chrono::milliseconds pipewire{2000};
    std::chrono::milliseconds total{4500};
};

class SpeakerCapture final : public LaneCapture {
public:
    using Stop = std::variant<LoopQuitSender, std::shared_ptr<std::atomic<bool>>>;

    SpeakerCapture(SpeakerBackend backend, std::jthread worker, std::shared_ptr<WorkerFailure> failure, Stop stop,
                   AsyncRingReader reader, std::shared_ptr<std::atomic<std::uint32_t>> device_rate,
                   std::uint32_t start_rate)
        : m_backend(backend), m_worker(std::move(worker)), m_failure(std::move(failure)), m_stop(std::move(stop)),
          m_reader(std::move(reader)), m_device_rate(std::move(device_rate)), m_start_rate(start_rate) {}
    ~SpeakerCapture() override { stop(); }

    void stop() noexcept override;
    AsyncRingReader& reader() noexcept override { return m_reader; }
    std::uint32_t start_rate() const noexcept override { return m_start_rate; }
    const std::atomic<std::uint32_t>* device_rate() const noexcept override { return m_device_rate.get(); }
    SpeakerBackend backend() const noexcept { return m_backend; }

private:
    SpeakerBackend m_backend;
    std::jthread m_worker;
    std::shared_ptr<WorkerFailure> m_failure;
    Stop m_stop;
    AsyncRingReader m_reader;
    std::shared_ptr<std::atomic<std::uint32_t>> m_device_rate;
    std::uint32_t m_start_rate;
};

using SpeakerStart = qrt::Expected<std::unique_ptr<SpeakerCapture>, std::string>;

// Every caller passes 48,000: the rate the capture reports until its stream tells another.
SpeakerStart start_speaker_capture(std::uint32_t device_rate, const SpeakerStartLimits& limits = {});

// Stops the worker, waits for it and releases the capture.
void stop_speaker_capture(std::unique_ptr<SpeakerCapture> capture);

// The system-audio lane: no device name, the lane stream at the config's rate and chunk. The
// preferred device and the names to avoid do not apply to system audio.
LaneResult open_speaker_lane(const CaptureConfig& config, const std::optional<std::string>& preferred,
                             const std::vector<std::string>& avoid);

LaneFactory speaker_lane_factory(CaptureConfig config);

} // namespace audio_actual
