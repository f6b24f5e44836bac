/*
 * Connects the updater to the rest of the application by filling a table of callbacks, through
 * which it asks about recording, meetings and settings, shows cards and windows, and restarts the
 * program. The update state is shared between the application and the updater built here. Card
 * answers come back the other way, through the two actions set at the end. On a restart the new
 * program starts before the old one quits, so the wait for a replaced process covers their
 * overlap.
 */
#include "assembly/update_wiring.h"

#include <cstdlib>
#include <filesystem>

#include "core/names.h"
#include "core/opener.h"
#include "core/startup.h"
#include "core/ui_text.h"
#include "detect/detect_state.h"
#include "log/log.h"
#include "page/actions.h"
#include "resources/app_context.h"

namespace quelto {

// Returns at once when no replaced process id was handed over. A process that outlasts the wait is
// only logged, and startup goes on.
void await_replaced_program() {
    auto pid = qupdate::take_replaced_pid();
    if (!pid) return;
    qlog::info(target_app, msg_waiting_for_replaced, {{"pid", *pid}});
    if (!qupdate::wait_until_gone(*pid))
        qlog::warn(target_app, "the replaced program is still running", {{"pid", *pid}});
}

std::shared_ptr<Updates> make_updates(const PageActions& page, std::shared_ptr<AppState> state,
                                      std::shared_ptr<detect::DetectState> detect, std::shared_ptr<Cards> cards,
                                      std::function<void()> refresh_tray) {
    const auto& app = page.app();
    const char* appimage = std::getenv("APPIMAGE");
    std::error_code ec;
    // The error code overload doesn't throw: an unreadable link gives an empty path.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto installation = qupdate::find_installation(appimage ? std::optional<std::string>(appimage) : std::nullopt,
                                                   executable, qupdate::system_runner());

    UpdateServices s;
    s.public_key = std::string(resources::updater_public_key());
    s.installation = installation;
    s.is_recording = [recording = page.recording()] { return qrec::is_recording(*recording); };
    s.meeting_app_active = [detect] { return detect->meeting_app_active(); };
    s.auto_update = [state] { return state->settings_state.copy().auto_update; };
    // The version is captured by value because the posted task can outlive the reference. The
    // language is read when the task runs, so a change made meanwhile counts.
    s.show_update_card = [app, state, cards](const std::string& version) {
        app.post([state, cards, version] { cards->show_update_card(ui_language(*state), version); });
    };
    s.show_update_info_card = [app, state, cards](const std::string& word, const std::string& version) {
        app.post([state, cards, word, version] { cards->show_update_info_card(ui_language(*state), word, version); });
    };
    s.refresh_tray = std::move(refresh_tray);
    s.show_main_window = [app] { show_main_window(app); };
    // No value means there is no main window, which differs from false for a hidden one.
    s.main_window_visible = [app]() -> std::optional<bool> {
        auto window = app.window(main_label);
        if (!window) return std::nullopt;
        return window->is_visible();
    };
    // An empty result means success. Quitting is posted only after the replacement has started, so
    // a failed start returns its message and leaves this program running.
    s.restart = [app, page, installation]() -> std::optional<std::string> {
        if (!installation) return std::string(err_no_updater);
        auto env = opener_environment(current_environment(), x11_forced());
        if (auto failure = qupdate::start_replacement(installation->path, env)) return failure;
        app.post([page] { page.quit(); });
        return std::nullopt;
    };
    // The blocking pool: the manual check sleeps a minute, which must not hold a worker.
    s.spawn_task = [app](std::function<void()> task) { app.tasks().spawn_blocking(std::move(task)); };
    auto update_state = std::make_shared<UpdateState>();
    app.manage(update_state);
    return Updates::create(update_state, std::move(s));
}

void add_update_card_actions(CardActions& actions, std::shared_ptr<Updates> updates) {
    actions.install_update_now = [updates] { updates->install_update_now(); };
    actions.defer_update = [updates](std::string_view version) { updates->defer_update(version); };
}

} // namespace quelto
