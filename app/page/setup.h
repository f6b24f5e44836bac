// The setup step: runs once on the main thread when the loop starts. It loads the settings,
// works out where the main window goes, builds the main window on the launch page with its
// four document-start scripts and hooks, then starts the background work in its fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "core/web_app.h"

namespace quelto {

struct AppState;

inline constexpr std::string_view target_setup = "quelto_desktop::setup";
inline constexpr std::string_view main_title = "Quelto";
inline constexpr int main_width = 1280, main_height = 840;
inline constexpr int main_min_width = 900, main_min_height = 600;
inline constexpr std::string_view welcome_path = "/desktop/welcome/";
inline constexpr std::string_view resume_fragment = "quelto-resume";
inline constexpr std::string_view shortcut_new_note = "Ctrl+Alt+N";
inline constexpr std::string_view shortcut_mute = "Ctrl+Alt+M";
inline constexpr std::string_view msg_not_in_build = "not part of this build; skipped";

// "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/… QueltoDesktop/<version>".
std::string main_user_agent();

// Where the main window goes: the welcome page before onboarding, the remembered page
// (with #quelto-resume) after it when the base is the service's root, else the base.
Url start_url(const Url& base, bool onboarded, const std::optional<std::string>& last_path);
// The service's origin as a JSON string, for the poller.
std::string service_origin_literal(const Url& base);
std::string poller_script(std::string_view origin_literal);
// The four document-start scripts of the main window, in order.
std::vector<std::string> main_window_scripts(const Url& start, std::string_view lang, std::string_view error_bar,
                                             std::string_view origin_literal);

// Everything the setup step needs from the assembly.
struct SetupContext {
    std::vector<std::string> args; // this launch's command line, the program path first
    std::string error_bar;         // the error-bar script's text
    // Starts the stage screen watcher; what it gives back stops it when released.
    std::function<std::shared_ptr<void>(const shell::AppHandle&)> start_screen_watch;
    // Builds the tray and starts its ticker; gives the failure text. Empty: no tray.
    std::function<std::optional<std::string>()> create_tray;
    // Starts the agenda ticker thread; stopped and joined by stop_running.
    std::function<std::jthread(const shell::AppHandle&)> start_agenda_ticker;
    // Registers the card-answer callbacks (their place in the start order is the setup step's).
    std::function<void(const shell::AppHandle&)> install_card_callbacks;
    // Starts meeting detection; what it gives back stops it when released.
    std::function<std::shared_ptr<void>(const shell::AppHandle&)> start_meeting_detection;
};

// What the setup step started and the assembly stops at exit.
struct Running;

// The setup step (main thread, once). Builds the main window and starts the background
// work; a main window that cannot be built is a broken invariant.
std::shared_ptr<Running> setup_app(const shell::AppHandle& app, const SetupContext& context);
// At exit (main thread): stops what setup started.
void stop_running(std::shared_ptr<Running> running);

} // namespace quelto
