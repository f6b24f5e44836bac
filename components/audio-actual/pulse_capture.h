// PulseAudio record threads: one body shared by the microphone worker and the system-audio
// (monitor) worker. It records mono f32 at 48 kHz from one source into a sample ring.
//
// Contract:
// - The starter creates the ring, the keep_running and device_rate cells and a report channel,
//   spawns a thread running pulse_capture_thread() (or run_pulse_record() with its own role),
//   waits (bounded) for the one StartupReport, and later stops the worker by clearing
//   keep_running and joining the thread.
// - The worker owns a threaded main loop and a context for its whole life. It installs no
//   callbacks; it polls states and the readable size under the loop lock and writes the ring
//   without it. It sends at most one report, then stores device_rate and reads until
//   keep_running is false. Whatever way it ends, the report sender is dropped, `alive` is
//   cleared and the reader is woken.
#pragma once

#include "audio_utils/pulse.h"
#include "runtime/channel.h"
#include "audio_actual/sample_ring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace audio_actual {

inline constexpr std::string_view mic_pulse_client_name = "dovrane-mic-capture";
inline constexpr std::string_view speaker_pulse_client_name = "dovrane-speaker-capture";
inline constexpr std::string_view pulse_record_stream_name = "dovrane-capture";
inline constexpr std::uint32_t pulse_record_rate = 48000;
// One 20 ms fragment of 48 kHz mono f32: the server then delivers steady small pieces instead
// of its default bursts of about 2 s.
inline constexpr std::uint32_t pulse_record_fragment_bytes = pulse_record_rate / 50 * 4;

// Log targets and events of the record threads.
inline constexpr std::string_view pulse_record_target = "audio_actual::speaker::linux";
inline constexpr std::string_view mic_pulse_target = "audio_actual::mic::pulse";
inline constexpr std::string_view ev_connecting_to_source = "connecting_to_pulse_source";
inline constexpr std::string_view ev_pulse_capture_initialized = "pulseaudio_capture_initialized";
inline constexpr std::string_view ev_pulse_setup_failed = "pulseaudio_capture_setup_failed";
inline constexpr std::string_view ev_mic_thread_failed = "pulse_mic_capture_thread_failed";
inline constexpr std::string_view ev_speaker_thread_failed = "pulseaudio_capture_thread_failed";

// Failure texts a record worker hands to its starter.
namespace pulse_texts {
inline constexpr std::string_view mainloop_new = "Failed to create PulseAudio mainloop";
inline constexpr std::string_view context_new = "Failed to create PulseAudio context";
inline constexpr std::string_view connect = "Failed to connect to PulseAudio";
inline constexpr std::string_view mainloop_start = "Failed to start PulseAudio mainloop";
inline constexpr std::string_view context_timeout = "Timeout waiting for PulseAudio context";
inline constexpr std::string_view invalid_spec = "Invalid PulseAudio sample spec";
inline constexpr std::string_view no_source = "Failed to resolve PulseAudio source";
inline constexpr std::string_view stream_new = "Failed to create PulseAudio stream";
inline constexpr std::string_view stream_connect = "Failed to connect PulseAudio record stream";
inline constexpr std::string_view stream_timeout = "Timeout waiting for PulseAudio stream";
// "PulseAudio context entered Failed state", "PulseAudio stream entered Terminated state"
std::string context_entered(std::string_view state);
std::string stream_entered(std::string_view state);
} // namespace pulse_texts

// What a starter shares with its record worker.
struct PulseRecordLink {
    qrt::Sender<StartupReport> report;
    RingProducer producer;
    std::shared_ptr<RingSignals> signals;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
};

// Chooses the source once the context is ready; runs on the worker thread, may ask the server
// on the worker's own connection. Nothing: "Failed to resolve PulseAudio source".
using PulseSourceResolver = std::function<std::optional<std::string>(audio_utils::PulseConnection&)>;

// What distinguishes the microphone worker from the system-audio worker.
struct PulseRecordRole {
    std::string client_name;
    PulseSourceResolver resolve_source;
    std::string_view failure_event;  // logged at ERROR when the connection cannot even be made
    std::string_view failure_target;
};

// The shared thread body.
void run_pulse_record(const PulseRecordRole& role, PulseRecordLink link);

// The microphone worker: records from `source_name` as "dovrane-mic-capture".
void pulse_capture_thread(PulseRecordLink link, std::optional<std::string> source_name);

// The buffer attributes of every record stream: a 20 ms fragment, the rest server defaults.
pa_buffer_attr pulse_record_buffer_attr();

// Readiness waits of at most 5 s (the first read at once, then every 10 ms); nothing on
// success, else the failure text. `stop` (optional) ends the wait early with "stopped".
std::optional<std::string> wait_context_ready(audio_utils::PulseConnection& conn,
                                              const std::function<bool()>& stop = {});
std::optional<std::string> wait_stream_ready(audio_utils::PulseConnection& conn, pa_stream* stream,
                                             const std::function<bool()>& stop = {});

} // namespace audio_actual
