// The settings screen's two commands: desktop_settings_get answers every setting with the
// autostart state, the applications the user can ignore and the version;
// desktop_settings_set changes one setting, saves the file and refreshes the tray.
// Both run on the thread that delivers page commands and block on small file reads and
// writes (desktop entries, settings.json, the autostart entry).
#pragma once

#include "autostart/autostart.h"
#include "core/command_answer.h"
#include <functional>
#include "detect/installed_app.h"
#include "core/settings.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelto {

struct AppState;

// One application the user can choose to ignore.
struct SettingsApp {
    std::string id;
    std::string name;
    bool browser = false;
    bool ignored = false;
    bool custom = false;
    bool operator==(const SettingsApp&) const = default;
};

// Installed meeting applications (one per shown name; non-browsers first, then by
// lower-cased name), then the user's own additions not already listed, in stored order.
std::vector<SettingsApp> settings_apps(std::span<const detect::InstalledApp> installed, const Settings& settings);

// The text when it is exactly "system" or "meeting_apps".
std::optional<std::string> parse_call_audio(const std::optional<std::string>& value);

// The 23 settings in file order, then "autostart", "apps", "version". Never fails.
CommandAnswer desktop_settings_get(AppState& state, const Autostart& autostart);

// Null, or the failure text. A value that is stored but cannot be written to the file stays
// in effect for this run and answers "could not save settings". The tray redraws after a change.
CommandAnswer desktop_settings_set(AppState& state, const Autostart& autostart,
                                   const std::function<void()>& refresh_tray, std::string_view key,
                                   const nlohmann::ordered_json& value);

} // namespace quelto
