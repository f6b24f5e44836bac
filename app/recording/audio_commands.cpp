/*
 * Turns the page's audio requests into answers: a JSON value, null or a failure text. Start and
 * stop share the recording slot and pass through its line of turns, so a stop that joined behind a
 * start finds the recording which that start put there. Both take a recording out of the slot
 * first and end it through their own pointer, with the slot unlocked. The other commands touch
 * neither the slot nor the line and shape what the audio libraries report.
 */
#include "recording/audio_commands.h"

#include "audio_utils/alsa_layer.h"
#include "quelto_audio/engine_choice.h"
#include "audio_mic/mic_devices.h"
#include "core/paths.h"
#include "quelto_audio/permission_probe.h"
#include "quelto_audio/permissions.h"
#include "audio_device/pulse_sources.h"
#include "text/utf8.h"

#include <chrono>
#include <utility>

namespace quelto {
namespace {

constexpr std::string_view kind_microphone = "microphone";
constexpr std::string_view kind_system_audio = "system_audio";

} // namespace

// An ordered_json keeps its keys in the order they are assigned, so reordering these lines changes
// the text the page gets. A missing folder or error becomes an explicit null, so all four keys are
// there in every answer.
nlohmann::ordered_json stop_answer(const quelto_audio::RecordingReport& report) {
    nlohmann::ordered_json answer;
    answer["seconds"] = report.seconds;
    answer["gated_share"] = report.gated_share();
    // The folder is shown as text, its non-UTF-8 bytes replaced.
    answer["backup_dir"] = report.backup_dir ? nlohmann::ordered_json(qtext::lossy_utf8(report.backup_dir->string()))
                                             : nlohmann::ordered_json(nullptr);
    answer["error"] = report.error ? nlohmann::ordered_json(*report.error) : nlohmann::ordered_json(nullptr);
    return answer;
}

CommandAnswer audio_start(AudioCommandContext& context, std::shared_ptr<quelto_audio::FrameSink> on_frame,
                          std::optional<std::string> mic_device, std::optional<bool> echo_control,
                          qrec::RecordingTurns::Place turn) {
    AppState& state = context.state;
    qrec::RecordingSlot& slot = context.recording;
    // A caller may have joined earlier to fix its place before its thread runs; that place is
    // kept. The true marks a start, which is_recording counts as recording while it is pending.
    if (!turn.in_line()) turn = slot.turns.join(true);
    turn.wait_turn();

    // Works on a copy, so the folder and the readers set below do not stay behind in the caller's
    // context.
    quelto_audio::RecordingContext recording = context.recording_services;
    recording.app_data_dir = app_data_dir();
    // The reader takes the settings lock at each call, not now, so it sees the settings of that
    // moment. It holds the state by reference, so the state must outlive whatever keeps the
    // reader.
    recording.backup_settings = [&state] {
        auto settings = state.settings_state.lock();
        return quelto_audio::BackupSettings{settings->backup_days, settings->keep_raw_mic};
    };
    recording.echo_choice_inputs = [&state] {
        auto settings = state.settings_state.lock();
        return quelto_audio::read_echo_choice_inputs(settings->aec_engine);
    };

    // The slot is locked only to take the running recording out and to put the new one in:
    // finishing the old one, the sound server's answers and the capture start happen outside
    // it, so nothing that merely looks at the slot waits for them. Starts and stops run one at
    // a time in the line, so nothing else fills the slot meanwhile; whatever might have is
    // finished below, as a start always replaces what is there.
    if (auto previous = slot.recording.take()) quelto_audio::stop_recording(std::move(previous));

    auto started = quelto_audio::start_recording(recording, std::move(on_frame), std::move(mic_device), echo_control);
    // A failed start returns before the slot is filled; the recording taken out above has been
    // ended all the same.
    if (auto* error = std::get_if<std::string>(&started)) return CommandAnswer::failure(std::move(*error));
    auto& ok = std::get<quelto_audio::StartedRecording>(started);
    const std::string mic_name = std::move(ok.info.mic_name);
    // The temporary lock lasts to the end of this statement, so the swap happens under it and the
    // displaced recording is ended only after it is released.
    std::shared_ptr<quelto_audio::Recording> displaced =
        std::exchange(*slot.recording.lock(), std::shared_ptr<quelto_audio::Recording>(std::move(ok.recording)));
    if (displaced) quelto_audio::stop_recording(std::move(displaced)); // not while the slot is locked
    slot.since.set(std::chrono::steady_clock::now());
    turn.leave(); // is_recording now answers from the slot alone
    if (context.clear_card_prompt) context.clear_card_prompt();
    context.services.refresh_tray();

    nlohmann::ordered_json answer;
    answer["sample_rate"] = quelto_audio::recording_sample_rate;
    answer["channels"] = quelto_audio::recording_channels;
    answer["mic_name"] = mic_name;
    return CommandAnswer::value(std::move(answer));
}

CommandAnswer audio_stop(AudioCommandContext& context, qrec::RecordingTurns::Place turn) {
    qrec::RecordingSlot& slot = context.recording;
    if (!turn.in_line()) turn = slot.turns.join(false);
    turn.wait_turn();
    // Taking empties the slot, so a second stop gets null here and returns before it runs a hook
    // or resets a flag.
    std::shared_ptr<quelto_audio::Recording> recording = slot.recording.take();
    if (!recording) return CommandAnswer::null();

    slot.since.set(std::nullopt);
    context.state.degraded_flag.store(false);
    if (context.snooze_active_apps) context.snooze_active_apps();
    if (context.clear_card_prompt) context.clear_card_prompt();
    context.services.close_recorder_window();
    context.services.refresh_tray();
    // Ending the recording is the slow part and yields the report, so it comes last: the window
    // and the tray are dealt with before it.
    return CommandAnswer::value(stop_answer(quelto_audio::stop_recording(std::move(recording))));
}

CommandAnswer audio_room_widen() { return CommandAnswer::value(quelto_audio::widen_room()); }

CommandAnswer audio_devices() {
    nlohmann::ordered_json answer;
    answer["default"] = audio_actual::default_microphone_name();
    nlohmann::ordered_json mics = nlohmann::ordered_json::array();
    // Both a failed query and an empty list lead to the ALSA names, so the page gets an empty list
    // only when ALSA has none either.
    if (auto sources = audio_device::query_pulse_sources(); sources && !sources->sources.empty()) {
        for (const auto& source : sources->sources) mics.push_back(source.description);
    } else {
        audio_utils::AudioHostGuard host;
        for (const auto& name : audio_actual::list_input_device_names()) mics.push_back(name);
    }
    answer["mics"] = std::move(mics);
    return CommandAnswer::value(std::move(answer));
}

CommandAnswer audio_permissions() {
    const quelto_audio::PermissionStates states = quelto_audio::read_permission_status();
    nlohmann::ordered_json answer;
    answer["system_audio"] = quelto_audio::permission_word(states.system_audio);
    return CommandAnswer::value(std::move(answer));
}

// Kinds match exactly, case included: "Microphone" fails with "unknown permission Microphone". A
// request that returns no text has succeeded and is answered with null.
CommandAnswer audio_request_permission(std::string_view kind) {
    std::optional<std::string> failure;
    if (kind == kind_microphone) {
        failure = quelto_audio::request_microphone_access();
    } else if (kind == kind_system_audio) {
        failure = quelto_audio::request_system_audio_access();
    } else {
        return CommandAnswer::failure(std::string(text_unknown_permission) + std::string(kind));
    }
    if (failure) return CommandAnswer::failure(std::move(*failure));
    return CommandAnswer::null();
}

CommandAnswer audio_room_unheard() { return CommandAnswer::value(nlohmann::ordered_json::array()); }

} // namespace quelto
