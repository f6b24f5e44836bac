// Log targets, log messages and texts of the recording pieces, kept in one place so that the
// loop, the start and the tests agree on them.
#pragma once

#include <string_view>

namespace quelto_audio {

// Each constant here views a whole string literal, so its text lives as long as the program and a
// view can be kept without copying. The view's data() also ends in a null character, which would
// no longer hold for a constant cut from the middle of a longer text.
inline constexpr std::string_view log_target = "quelto_audio";
// Extends log_target with a "::" part, so a filter that matches by prefix on the shorter name
// takes in the device lines too.
inline constexpr std::string_view log_target_devices = "quelto_audio::devices";

// Echo-canceller choice.
inline constexpr std::string_view msg_echo_canceller = "echo canceller";
inline constexpr std::string_view msg_echo_canceller_unavailable =
    "echo canceller unavailable; using DTLN";

// Recorder loop.
inline constexpr std::string_view msg_mic_stuck = "mic_stuck_at_digital_silence_reopening";
inline constexpr std::string_view msg_backup_write_failed =
    "backup write failed; continuing without backup";
inline constexpr std::string_view msg_reopening_system_audio = "reopening the system audio";
inline constexpr std::string_view msg_new_default_output =
    "new default output; reopening the system audio";
inline constexpr std::string_view msg_reopen_failed_channels =
    "asking the capture to reopen failed channels";
inline constexpr std::string_view msg_channel_reopened = "capture channel reopened";
inline constexpr std::string_view msg_channel_failed =
    "capture channel failed; recording silence on it until it reopens";
inline constexpr std::string_view msg_trouble_raised = "recording trouble: the tray shows it";
inline constexpr std::string_view msg_trouble_cleared = "recording trouble over";
inline constexpr std::string_view msg_loop_ended_early = "recorder loop ended early";
inline constexpr std::string_view text_capture_stream_ended = "capture stream ended";

// Backups.
inline constexpr std::string_view backups_folder_name = "recordings";
// The capture-start benchmark opens this file in the backup folder by its own literal, so a rename
// here must be made there as well.
inline constexpr std::string_view wav_mic_raw = "mic_raw.wav";
inline constexpr std::string_view wav_mic = "mic.wav";
inline constexpr std::string_view wav_room = "room.wav";
inline constexpr std::string_view msg_backup_folder_failed = "creating the backup folder failed";

// Permission probe.
inline constexpr std::string_view permission_probe_argument = "--quelto-permission-status";

} // namespace quelto_audio
