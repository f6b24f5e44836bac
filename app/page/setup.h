// The main window's part of the start step (the assembly runs the whole step in its order):
// loading the settings, working out where the main window goes, building it on the launch
// page with its four document-start scripts and hooks, the deep links and the global
// shortcuts. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/global_shortcuts.h"

#include "shell/application.h"
#include "core/web_app.h"

namespace quelto {

struct AppState;
class Downloads;
class PageActions;

inline constexpr std::string_view target_setup = "quelto_desktop::setup";
inline constexpr std::string_view main_title = "Quelto";
inline constexpr int main_width = 1280, main_height = 840;
inline constexpr int main_min_width = 900, main_min_height = 600;
inline constexpr std::string_view welcome_path = "/desktop/welcome/";
inline constexpr std::string_view resume_fragment = "quelto-resume";
inline constexpr std::string_view shortcut_new_note = "Ctrl+Alt+N";
inline constexpr std::string_view shortcut_mute = "Ctrl+Alt+M";

// Where the main window goes: the welcome page before onboarding, the remembered page
// (with #quelto-resume) after it when the base is the service's root, else the base.
Url start_url(const Url& base, bool onboarded, const std::optional<std::string>& last_path);
// The service's origin as a JSON string, for the poller.
std::string service_origin_literal(const Url& base);
std::string poller_script(std::string_view origin_literal);
// The four document-start scripts of the main window, in order.
std::vector<std::string> main_window_scripts(const Url& start, std::string_view lang, std::string_view error_bar,
                                             std::string_view origin_literal);

// Loads the settings file into the state; a missing or unreadable one leaves the defaults.
void load_settings_file(AppState& state);
// Builds the main window, its downloads going to `downloads`; one that cannot be built is a
// broken invariant. `error_bar` is the error-bar script's text.
void build_main_window(const shell::AppHandle& app, AppState& state, std::string_view error_bar,
                       std::shared_ptr<Downloads> downloads);
// Listens for deep links, takes one given on this launch's command line (`args`, the program
// path first) and registers the link scheme with the desktop off the main loop.
void connect_deep_links(const shell::AppHandle& app, const std::vector<std::string>& args);
// The two global shortcuts, acted on by `page`; none without an X display.
std::unique_ptr<desktop::GlobalShortcuts> register_shortcuts(const PageActions& page);

} // namespace quelto
