// A running recording: its start, its handle and its stop.
//
// Contract:
// - start_recording() runs on the caller's thread (a plain thread, never the recorder loop's).
//   It starts the capture (its own threads), the recording's device monitor, the watcher
//   thread "quelto-capture-devices" (it ends when the monitor is stopped) and the recorder
//   loop thread "quelto-capture"; the Recording owns both threads.
// - finish_recording() sets the stop flag, stops the device monitor, empties the room-widen
//   slot when it holds this recording, joins the loop thread for its report, then the watcher.
//   It must not be called from the loop thread (a panic). Later calls give the empty report.
// - Destroying a Recording that was never finished finishes it first (its report is lost).
// - mic_trouble() and last_heard_ms() may be read from any thread at any time.
// - widen_room() may be called from any thread; it never blocks on the loop.
#pragma once

#include "audio_actual/capture_stream.h"
#include "quelto_audio/engine_choice.h"
#include "quelto_audio/recording_types.h"
#include "runtime/thread.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace device_monitor {
class DeviceMonitorHandle;
}

namespace quelto_audio {

// The page's frame channel ("onFrame") as the recorder loop sees it. send() runs on the loop's
// thread for every frame, in order; it must not wait for long. A failed send is the sink's
// business: the loop goes on.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void send(std::vector<std::uint8_t> payload) = 0;
};

struct BackupSettings {
    std::uint32_t backup_days = 7;
    bool keep_raw_mic = false;
};

// What a start needs from the application. The two readers are called once each, in this
// order, while the start runs; the application reads its settings under their lock there.
struct RecordingContext {
    std::optional<std::filesystem::path> app_data_dir; // none: the recording keeps no backups
    std::function<BackupSettings()> backup_settings;
    std::function<EchoChoiceInputs()> echo_choice_inputs;

    // Services; empty ones are the real ones. Tests put their own in.
    std::function<audio_actual::CaptureBackends()> capture_backends;
    std::function<std::optional<bool>()> check_headphones;
    LocalVqeLoader localvqe_loader;
};

namespace detail {
struct LoopShared;
}

class Recording {
public:
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The microphone lane is failed or stuck at digital silence, or the loop ended early.
    bool mic_trouble() const;
    // Milliseconds since the Unix epoch when the system audio was last heard (the start time
    // until then).
    std::uint64_t last_heard_ms() const;

    struct Parts;
    explicit Recording(Parts parts);

private:
    friend RecordingReport finish_recording(Recording& recording);

    std::shared_ptr<detail::LoopShared> m_shared;
    std::unique_ptr<device_monitor::DeviceMonitorHandle> m_monitor;
    std::optional<qrt::StackThread> m_watcher; // "quelto-capture-devices"
    std::uint64_t m_channel_id = 0; // identifies this recording in the room-widen slot
    std::shared_ptr<std::optional<RecordingReport>> m_report; // written by the loop thread
    std::jthread m_loop;
};

struct StartedRecording {
    std::unique_ptr<Recording> recording;
    RecordingInfo info;
};

// Starts a recording. The error is the text the page receives.
std::variant<StartedRecording, std::string> start_recording(const RecordingContext& context,
                                                            std::shared_ptr<FrameSink> on_frame,
                                                            std::optional<std::string> mic_device,
                                                            std::optional<bool> echo_control);

// Stops the recording and waits for its report.
RecordingReport finish_recording(Recording& recording);

// finish_recording, then the handle is released.
RecordingReport stop_recording(std::shared_ptr<Recording> recording);

// How long the system audio has been unheard: now minus last_heard_ms, never below 0.
std::uint64_t recording_elapsed_ms(const Recording& recording);

// Asks the running recording to reopen its room lane for the whole machine's audio. True
// when a recording was there to ask.
bool widen_room();

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis_now();

} // namespace quelto_audio
