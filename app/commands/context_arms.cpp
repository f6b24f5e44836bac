/*
 * Carries the page's context and the onboarding choices into AppState and the desktop. State and
 * arguments are taken before anything changes, so a rejected call leaves no partial change.
 * Settings are edited in memory first and then saved, and the tray is refreshed after the edit it
 * may have to show. Permission probes and requests run through the blocking pool, and there the
 * call is answered from the step's continuation rather than by the arm itself.
 */
#include "commands/context_arms.h"

#include "commands/arm_support.h"
#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "core/app_state.h"
#include "core/command_texts.h"
#include "core/ui_text.h"
#include "core/web_app.h"
#include "desktop/accessibility_flag.h"
#include "log/log.h"
#include "quelto_audio/permission_probe.h"
#include "recording/audio_commands.h"

namespace quelto {
namespace {

constexpr std::string_view key_detect = "detect";
constexpr std::string_view kind_accessibility = "accessibility";

// Null once the settings reached the file; a failed save keeps the change in memory.
CommandAnswer saved_or_failure(AppState& state) {
    if (!save_settings(state)) return CommandAnswer::failure(std::string(text_settings_not_saved));
    return CommandAnswer::null();
}

// The desktop's accessibility switch as a permission: on is granted, off is not yet asked.
quelto_audio::PermissionState accessibility_state() {
    switch (desktop::read_accessibility_flag()) {
    case desktop::AccessibilityFlag::on: return quelto_audio::PermissionState::granted;
    case desktop::AccessibilityFlag::off: return quelto_audio::PermissionState::not_asked;
    // With no bus the switch cannot be read, so the result is unknown rather than not_asked.
    case desktop::AccessibilityFlag::no_bus: break;
    }
    return quelto_audio::PermissionState::unknown;
}

} // namespace

void app_set_context_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    Args args(call);
    auto lang = args.optional_text("lang");
    if (!lang.ok()) return call.reject(lang.failure);
    auto path = args.optional_text("lastPath");
    if (!path.ok()) return call.reject(path.failure);

    // These carry the outcome out of the locked block below, so that the save and the tray refresh
    // can run after the lock is released.
    bool lang_changed = false, path_changed = false;
    {
        auto settings = (*state)->settings_state.lock();
        // A missing, null or empty language leaves the stored one alone.
        if (*lang && !(*lang)->empty()) {
            std::string code = ui_lang_code(**lang);
            // Compared after the reduction to a code, so another spelling that reduces to the
            // stored code causes neither a save nor a refresh.
            if (settings->lang != code) {
                settings->lang = std::move(code);
                lang_changed = true;
            }
        }
        // A path that is not restorable is skipped without an error, and the call still resolves.
        if (*path && is_restorable_path(**path) && settings->last_path != **path) {
            settings->last_path = **path;
            path_changed = true;
        }
    }
    // The page reports its context in the background: a failed save is only logged.
    if (lang_changed || path_changed) save_settings(**state);
    // A changed path alone does not refresh the tray.
    if (lang_changed) dispatcher.refresh_tray();
    call.resolve(nullptr);
}

void app_set_degraded_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    auto degraded = Args(call).boolean("degraded");
    if (!degraded.ok()) return call.reject(degraded.failure);
    (*state)->degraded_flag.exchange(*degraded);
    dispatcher.refresh_tray();
    call.resolve(nullptr);
}

void onboarding_status_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    // The arm returns before the continuation runs, so the continuation holds its own copies of
    // the call, the dispatcher and the shared pointer to the state. Capturing the arm's locals by
    // reference would leave them dangling.
    run_blocking(
        call,
        [] {
            auto read = quelto_audio::read_permission_status();
            // The accessibility field is set here from the desktop's switch, replacing whatever
            // the probe left in it.
            read.accessibility = accessibility_state();
            return read;
        },
        [call, state = *state, dispatcher](auto states) {
            // Holds the failed task's text when the probe threw or the pool refused the step.
            if (!states) return call.reject(states.error());
            shell::Json status = shell::Json::object();
            status["lang"] = ui_language(*state);
            status["microphone"] = quelto_audio::permission_word(states->microphone);
            status["system_audio"] = quelto_audio::permission_word(states->system_audio);
            status["accessibility"] = quelto_audio::permission_word(states->accessibility);
            status["autostart"] = dispatcher.autostart().query().enabled; // a failed query reads as false
            // The lock is a temporary that lasts for this one read and is gone before the call is
            // answered.
            status["detect_meetings"] = state->settings_state.lock()->detect_meetings;
            call.resolve(status);
        });
}

void onboarding_request_arm(const Dispatcher&, const shell::Call& call) {
    auto kind = Args(call).text("kind");
    if (!kind.ok()) return call.reject(kind.failure);
    // The kind is copied into the step, since the argument read above is gone once the arm
    // returns.
    answer_blocking(call, [kind = *kind] {
        // Browsers and Electron or Qt applications show their windows on the accessibility bus
        // only while the desktop's switch is on.
        if (kind == kind_accessibility) {
            // A returned value is the reason for the refusal; an empty optional means the switch
            // was turned on.
            if (auto refused = desktop::enable_accessibility())
                return CommandAnswer::failure(std::string(text_accessibility_refused) + *refused);
            return CommandAnswer::null();
        }
        // Every other kind is handed on as it came; this arm does not check it against a list.
        return audio_request_permission(kind);
    });
}

void onboarding_set_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    Args args(call);
    auto key = args.text("key");
    if (!key.ok()) return call.reject(key.failure);
    auto on = args.boolean("on");
    if (!on.ok()) return call.reject(on.failure);

    if (*key == key_detect) {
        (*state)->settings_state.lock()->detect_meetings = *on;
        // The lock taken for the assignment above ended with that statement, so the save starts
        // without it.
        CommandAnswer saved = saved_or_failure(**state);
        // Refreshed even when the save failed, because the new value stays in force in memory; the
        // page still receives the failure.
        dispatcher.refresh_tray();
        return answer(call, saved);
    }
    if (*key == key_autostart) {
        const auto& autostart = dispatcher.autostart();
        // Both calls return an error text or nothing. The error goes to the log only, so the page
        // gets null either way and cannot tell that the entry is unchanged.
        if (auto error = *on ? autostart.enable() : autostart.disable())
            qlog::warn(onboarding_log_target, msg_autostart_not_changed, {{"error", *error}});
        dispatcher.refresh_tray();
    }
    call.resolve(nullptr);
}

void onboarding_done_arm(const Dispatcher&, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    (*state)->settings_state.lock()->onboarded = true;
    // If the save fails the page is told, but onboarded stays true in memory for the rest of this
    // run.
    answer(call, saved_or_failure(**state));
}

} // namespace quelto
