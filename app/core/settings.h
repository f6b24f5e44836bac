// The user's preferences as persisted in settings.json: the record, its defaults, the exact
// text written and the strict reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelto {

// A meeting application the user added.
struct CustomApp {
    std::string id;
    std::string name;
    bool operator==(const CustomApp&) const = default;
};

// Field order is the key order of the file and of every answer that lists the settings.
struct Settings {
    std::optional<std::string> lang;
    std::optional<std::string> last_path;
    bool detect_meetings = true;
    bool onboarded = false;
    std::vector<std::string> ignored_apps;
    std::vector<CustomApp> custom_apps;
    std::vector<std::string> recent_mic_apps;
    std::uint32_t detect_delay_secs = 3;
    bool respect_focus = true;
    std::uint32_t remind_before_mins = 1;
    bool floating_recorder = false;
    std::uint32_t backup_days = 7;
    bool auto_update = true;
    bool notify_summary = true;
    bool menu_bar_title = true;
    bool show_in_dock = true;
    bool show_tray = true;
    bool auto_join = false;
    std::string call_audio = "meeting_apps";
    bool auto_notes = false;
    bool capture_shared_screens = false;
    bool keep_raw_mic = false;
    std::string aec_engine = "dtln";

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The file text: two-space indentation, the 23 keys in field order, no final newline.
std::string serialize_settings(const Settings& settings);
// The custom_apps member's value as written in the file, at the indentation of a member.
std::string serialize_custom_apps(const std::vector<CustomApp>& apps);

// Reads one settings document (an object, or an array of the values in field order)
// followed by nothing but whitespace. Missing keys take their defaults, unknown keys are
// skipped; wrong types, duplicate keys, a byte-order mark, comments, trailing commas,
// invalid UTF-8 and nesting deeper than 128 levels reject the whole text.
std::optional<Settings> deserialize_settings(std::string_view text);

struct LoadedSettings {
    Settings settings;
    // The file existed but was refused; the defaults are in `settings`.
    bool rejected = false;
};
// Reads the file; a missing, unreadable or refused file gives the defaults.
LoadedSettings read_settings_file(const std::filesystem::path& path);

} // namespace quelto
