// Bodies of the audio commands: starting and stopping a recording, the room lane, the
// microphone list and the permission commands. Each gives the page's answer as a value or a
// failure text. audio_start and audio_stop block their caller for seconds (the previous
// recording's loop ends, the sound server is asked) and take their turn in the recording
// slot's line first: they belong on the blocking pool, never on the main thread, and lock
// the recording slot only to take a recording out or put one in. audio_permissions and
// audio_request_permission block on a child process or a device and belong on the blocking
// pool too. Everything else returns at once.
#pragma once

#include "core/app_state.h"
#include "core/command_answer.h"
#include "quelto_audio/recording.h"
#include "recording_slot/recording_slot.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelto {

inline constexpr std::string_view text_unknown_permission = "unknown permission "; // followed by the kind

// What the audio commands call in the desktop around them. Any thread.
struct RecordingDesktop {
    std::function<void()> refresh_tray;          // redraws the tray
    std::function<void()> close_recorder_window; // after a stop: the floating recorder goes
};

// What the audio commands reach beyond the application state. Empty hooks of this record do
// nothing; those of `services` must be set.
struct AudioCommandContext {
    AppState& state;
    qrec::RecordingSlot& recording;
    RecordingDesktop services;
    // Takes the pending card prompt out and dismisses the open cards.
    std::function<void()> clear_card_prompt;
    // Snoozes every meeting application now active and forgets the quiet end check.
    std::function<void()> snooze_active_apps;
    // The recording's services (capture, headphone check, LocalVQE loader); empty ones are the
    // real ones. The start fills in the data folder and the settings readers itself.
    quelto_audio::RecordingContext recording_services;
};

// Ends a running recording first (its report is lost), then starts a new one that sends its
// frames to `on_frame`. {"sample_rate", "channels", "mic_name"}, or the start's failure text.
// Runs when `turn` comes; a place in no line joins the line when the call is made.
CommandAnswer audio_start(AudioCommandContext& context, std::shared_ptr<quelto_audio::FrameSink> on_frame,
                          std::optional<std::string> mic_device, std::optional<bool> echo_control,
                          qrec::RecordingTurns::Place turn = {});

// Null when nothing runs; else {"seconds", "gated_share", "backup_dir", "error"}. Runs when
// `turn` comes, as audio_start.
CommandAnswer audio_stop(AudioCommandContext& context, qrec::RecordingTurns::Place turn = {});

// True when a recording was there to widen its room lane.
CommandAnswer audio_room_widen();

// {"default", "mics"}: PulseAudio's inputs, else the ALSA input names.
CommandAnswer audio_devices();

// {"system_audio": word} from the permission probe.
CommandAnswer audio_permissions();

// Null, "unknown permission <kind>", or the request's failure text.
CommandAnswer audio_request_permission(std::string_view kind);

// Always [] on this platform.
CommandAnswer audio_room_unheard();

// The audio_stop answer for a report.
nlohmann::ordered_json stop_answer(const quelto_audio::RecordingReport& report);

} // namespace quelto
