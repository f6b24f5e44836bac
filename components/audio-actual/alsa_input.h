// The ALSA microphone worker: builds an input stream of the ALSA layer on the resolved device,
// reports to its starter, and keeps the stream running until it is told to stop.
//
// Contract:
// - The microphone start runs run_alsa_mic_worker() on a detached thread of its own. The worker
//   clears the process-wide microphone-startup-pending flag before its one report, then blocks
//   on its stop channel (a message or the closing of the channel). Building and releasing the
//   stream happen under the audio host lock.
// - The data callback runs on the layer's capture thread: it converts each frame to one f32
//   (the mean of its channels) and writes the ring; it allocates, locks and logs nothing. The
//   error callback logs, clears `alive` and wakes the reader; the stream keeps running.
#pragma once

#include "audio_utils/alsa_layer.h"
#include "runtime/channel.h"
#include "runtime/expected.h"
#include "audio_actual/sample_ring.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace audio_actual {

using MicSampleFormat = audio_utils::SampleFormat;
using MicInputConfig = audio_utils::StreamConfig;

inline constexpr std::string_view mic_log_target = "audio_actual::mic";
inline constexpr std::string_view ev_unsupported = "unsupported";
inline constexpr std::string_view ev_mic_stream_build_failed = "mic_stream_build_failed";
inline constexpr std::string_view ev_mic_stream_error = "mic_stream_error";
inline constexpr std::string_view unsupported_format_prefix = "unsupported microphone sample format: ";
inline constexpr std::string_view build_failed_prefix = "failed to build microphone stream: ";

struct AlsaMicWorker {
    qrt::Sender<StartupReport> report;
    qrt::Receiver<std::monostate> stop;
    audio_utils::AlsaDevice device;
    RingProducer producer;
    std::shared_ptr<RingSignals> signals;
    MicInputConfig config;
};

void run_alsa_mic_worker(AlsaMicWorker worker);

// The stream is started. Caller holds the audio host lock. Failure: the text for the report.
qrt::Expected<std::unique_ptr<audio_utils::InputStream>, std::string>
build_mic_input_stream(const audio_utils::AlsaDevice& device, const MicInputConfig& config, RingProducer producer,
                       std::shared_ptr<RingSignals> signals);

// Sample conversions of the accepted formats; nothing is clamped.
inline float i8_to_f32(std::int8_t s) noexcept { return static_cast<float>(s) * (1.0f / 128.0f); }
inline float i16_to_f32(std::int16_t s) noexcept { return static_cast<float>(s) * (1.0f / 32768.0f); }
inline float i32_to_f32(std::int32_t s) noexcept { return static_cast<float>(s) * (1.0f / 2147483648.0f); }
inline float f32_to_f32(float s) noexcept { return s; }

// The data callback of one accepted format, writing through `writer`. Null for any other format.
audio_utils::InputDataCallback mic_data_callback(MicSampleFormat format, std::shared_ptr<RtRingWriter> writer);

} // namespace audio_actual
