// What the recorder loop does with a frame once it has one, and with a notice about the
// default output: choose the processed microphone, gate it, build the page's stereo payload,
// append the backups and watch the microphone for digital silence. The loop owns one per
// recording and uses it from its task only; nothing here waits or touches the capture.
#pragma once

#include "quelto_audio/echo_engine.h"
#include "quelto_audio/gate.h"
#include "quelto_audio/pcm.h"
#include "quelto_audio/recording_types.h"
#include "quelto_audio/wav_backup.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quelto_audio {

// Items of the recorder loop's notice channel.
struct OutputChanged {
    std::optional<bool> headphone; // true: headphones in use
};
struct Reopen {};
using SpeakerNotice = std::variant<OutputChanged, Reopen>;

struct RecorderSetup {
    RecorderConfig config;
    bool echo_control = true;
    std::optional<bool> headphone;
    std::unique_ptr<EchoEngine> engine;
    std::optional<BackupWriters> backups;
    std::optional<std::string> mic_device; // absent: the system default
};

class RecorderState {
public:
    explicit RecorderState(RecorderSetup setup);

    struct Frame {
        std::span<const float> raw;
        std::span<const float> speaker;
        std::optional<std::span<const float>> dtln; // the capture's own echo-cancelled lane
    };

    struct Outcome {
        std::vector<std::uint8_t> payload; // 16-bit LE stereo, microphone left; may be empty
        bool speaker_heard = false;        // store the wall clock in last_heard_ms
        bool mic_stuck = false;            // the silence watch fired: force a microphone reopen
    };

    // A live frame: the silence watch runs unless the microphone lane is failed.
    Outcome live_frame(const Frame& frame, bool mic_lane_failed);
    // A filler frame made up by the capture: never arms or counts the silence watch.
    Outcome filler_frame(const Frame& frame);

    // Handles a notice, resetting the engine; gives the echo flag for the capture's
    // system-audio reopen (its own canceller on only when no engine runs).
    bool notice(const SpeakerNotice& notice);

    // A lane of the capture reopened: the engine's history no longer fits.
    void lane_reopened();

    // The tray's trouble flag: a capture lane failed or reopening, or a microphone stuck silent.
    bool trouble(bool lane_failed) const { return lane_failed || m_silence.fired(); }
    bool mic_silent() const { return m_silence.fired(); }
    bool has_backups() const { return m_backups.has_value(); }
    std::uint64_t samples_out() const { return m_samples_out; }

    // Ends the recording's processing: final WAV headers (mic, room, mic_raw), the engine
    // released, and the report.
    RecordingReport finish(std::optional<std::filesystem::path> backup_dir,
                           std::optional<std::string> error);

private:
    Outcome process(const Frame& frame);
    bool cancelling() const { return m_echo_control && m_headphone != true; }

    RecorderConfig m_config;
    bool m_echo_control;
    std::optional<bool> m_headphone;
    std::unique_ptr<EchoEngine> m_engine;
    std::optional<BackupWriters> m_backups;
    std::optional<std::string> m_mic_device;
    EchoGate m_gate;
    SilenceWatch m_silence;
    std::vector<float> m_interleave;
    std::uint64_t m_samples_out = 0;
};

} // namespace quelto_audio
