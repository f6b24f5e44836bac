// JSON of the settings commands lives here and in settings.cpp only: nlohmann::json is slow
// to compile.
#include "commands/desktop_settings.h"

#include "core/app_ids.h"
#include "core/app_state.h"
#include "core/command_texts.h"
#include "quelto_audio/engines.h"
#include "detect/installed_apps.h"
#include "detect/meeting_apps.h"
#include "core/names.h"
#include "core/settings_json.h"
#include "detect/unicode_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace quelto {
namespace {

using json = nlohmann::ordered_json;

// One row per on/off setting. The member pointer lets store write any of them through the same
// line, so a new boolean setting needs a row here and no new branch.
struct BoolKey {
    std::string_view key;
    bool Settings::*member;
};
constexpr BoolKey bool_keys[] = {
    {"detect_meetings", &Settings::detect_meetings},
    {"respect_focus", &Settings::respect_focus},
    {"floating_recorder", &Settings::floating_recorder},
    {"auto_update", &Settings::auto_update},
    {"notify_summary", &Settings::notify_summary},
    {"menu_bar_title", &Settings::menu_bar_title},
    {"show_in_dock", &Settings::show_in_dock},
    {"show_tray", &Settings::show_tray},
    {"auto_join", &Settings::auto_join},
    {"auto_notes", &Settings::auto_notes},
    {"capture_shared_screens", &Settings::capture_shared_screens},
    {"keep_raw_mic", &Settings::keep_raw_mic},
};

// A number setting limited to a fixed set of values. The array has four slots for each row, and
// count says how many of them are real.
struct ChoiceKey {
    std::string_view key;
    std::uint32_t Settings::*member;
    // Slots past count are zero-filled. For backup_days the array holds 1, 7, 30, 0 with count 3,
    // so 0 must not be read as a choice.
    std::array<std::uint32_t, 4> choices;
    std::size_t count;
};
constexpr ChoiceKey choice_keys[] = {
    {"detect_delay_secs", &Settings::detect_delay_secs, {3, 5, 10, 30}, 4},
    {"remind_before_mins", &Settings::remind_before_mins, {0, 1, 5, 10}, 4},
    {"backup_days", &Settings::backup_days, {1, 7, 30}, 3},
};

// Limit in bytes, not characters: an id of 199 bytes is accepted, one of 200 is refused.
constexpr std::size_t max_app_id_bytes = 199;

// Linear search shared by both tables. The pointer refers to a row of the constexpr table itself,
// so it stays valid after the call; nullptr means the key belongs to the other table or to a
// branch of its own.
template <class Table>
const auto* find_key(const Table& table, std::string_view key) {
    auto it = std::find_if(std::begin(table), std::end(table), [&](const auto& row) { return row.key == key; });
    return it == std::end(table) ? nullptr : &*it;
}

// A non-negative whole JSON number (7, not 7.0 or -7).
std::optional<std::uint64_t> whole_number(const json& value) {
    // The JSON library keeps signed and unsigned integers as separate kinds. Parsed text gives
    // unsigned for 7, while a value built in code from an int is signed, so both are accepted.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool ids_equal(std::string_view a, std::string_view b) { return detect::ascii_iequal(a, b); }

// Validates and stores one value into the record; the failure text, or nothing.
std::optional<std::string_view> store(Settings& settings, std::string_view key, const json& value) {
    if (const auto* row = find_key(bool_keys, key)) {
        if (!value.is_boolean()) return text_expected_bool;
        settings.*row->member = value.get<bool>();
        return std::nullopt;
    }
    if (const auto* row = find_key(choice_keys, key)) {
        auto number = whole_number(value);
        // The span is cut to count so that the zero padding is never matched: backup_days 0 is
        // refused, while remind_before_mins 0 is a listed choice.
        auto choices = std::span(row->choices).first(row->count);
        // The comparison is made in 64 bits, before the narrowing below. 4294967299 would become 3
        // as a 32-bit number, but here it differs from 3 and is refused.
        if (!number || std::find(choices.begin(), choices.end(), *number) == choices.end()) return text_not_a_choice;
        settings.*row->member = static_cast<std::uint32_t>(*number);
        return std::nullopt;
    }
    if (key == "call_audio") {
        // A value that is not a string becomes nullopt, which parse_call_audio refuses, so wrong
        // type and wrong word share one failure text.
        auto accepted = parse_call_audio(value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
        if (!accepted) return text_not_a_choice;
        settings.call_audio = std::move(*accepted);
        return std::nullopt;
    }
    if (key == "aec_engine") {
        if (!value.is_string()) return text_not_a_choice;
        const auto& name = value.get_ref<const std::string&>();
        if (!quelto_audio::parse_aec_engine(name)) return text_not_a_choice;
        settings.aec_engine = name; // verbatim: the reader trims and folds it itself
        return std::nullopt;
    }
    if (key == key_ignore_app) {
        // Stays null when the value is not an object, has no "id" or has one that is not a string;
        // the check below then gives one text for all of these and for a bad length.
        const json* id = nullptr;
        if (value.is_object()) {
            auto it = value.find("id");
            if (it != value.end() && it->is_string()) id = &*it;
        }
        if (!id || id->get_ref<const std::string&>().empty() ||
            id->get_ref<const std::string&>().size() > max_app_id_bytes)
            return text_no_app;
        // Safe to search here because a non-null id already proves that value is an object.
        auto ignored = value.find("ignored");
        if (ignored == value.end() || !ignored->is_boolean()) return text_expected_ignored;
        const auto& app_id = id->get_ref<const std::string&>();
        // The id is taken out first in both cases. Ignoring an app twice therefore leaves one
        // entry, now at the end, and "ignored": false is just the removal.
        remove_app_id(settings.ignored_apps, app_id);
        if (ignored->get<bool>()) settings.ignored_apps.push_back(app_id);
        return std::nullopt;
    }
    return std::nullopt; // not reached: known() was checked first
}

// Must name every key that store handles. A key added to store alone is answered as unknown, and
// one added here alone falls through store as a success that changed nothing.
bool known(std::string_view key) {
    return find_key(bool_keys, key) || find_key(choice_keys, key) || key == "call_audio" || key == "aec_engine" ||
           key == key_ignore_app;
}

json to_json(const SettingsApp& app) {
    return json{{"id", app.id}, {"name", app.name}, {"browser", app.browser}, {"ignored", app.ignored},
                {"custom", app.custom}};
}

} // namespace

std::optional<std::string> parse_call_audio(const std::optional<std::string>& value) {
    if (value && (*value == "system" || *value == "meeting_apps")) return value;
    return std::nullopt;
}

// Builds the list in three passes: installed meeting apps without repeated names, sorted; then the
// user's own additions; then the ignored flag, set last so that it covers both groups.
std::vector<SettingsApp> settings_apps(std::span<const detect::InstalledApp> installed, const Settings& settings) {
    std::vector<SettingsApp> apps;
    for (const auto& app : installed) {
        auto name = detect::meeting_app_name(app, {});
        if (!name) continue;
        // One row per shown name: several ids of one meeting application show as one.
        if (std::any_of(apps.begin(), apps.end(), [&](const SettingsApp& a) { return a.name == *name; })) continue;
        // The ignored flag is a placeholder here; the last loop sets it.
        apps.push_back({app.id, std::move(*name), detect::is_browser_app(app.id), false, false});
    }
    if (apps.size() >= 2) {
        struct Keyed {
            std::string lower;
            SettingsApp app;
        };
        // The lower-cased name is computed once per app and kept beside it, instead of in each
        // comparison of the sort.
        std::vector<Keyed> keyed;
        // Braced initialisers are evaluated left to right, so the name is lower-cased before the
        // app is moved from. Swapping the two members of Keyed would break this.
        for (auto& app : apps) keyed.push_back({detect::to_lower_full(app.name), std::move(app)});
        // std::string compares bytes as unsigned values, a prefix first.
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            // Being a browser outweighs the name: a non-browser "Zeta" comes before a browser
            // "alpha".
            if (a.app.browser != b.app.browser) return !a.app.browser;
            return a.lower < b.lower;
        });
        apps.clear();
        for (auto& k : keyed) apps.push_back(std::move(k.app));
    }
    for (const auto& added : settings.custom_apps) {
        // Compared by id, not by shown name, and against the growing list, so an id stored twice
        // among the additions is shown once too.
        if (std::any_of(apps.begin(), apps.end(), [&](const SettingsApp& a) { return ids_equal(a.id, added.id); }))
            continue;
        apps.push_back({added.id, added.name, false, false, true});
    }
    for (auto& app : apps)
        app.ignored = std::any_of(settings.ignored_apps.begin(), settings.ignored_apps.end(),
                                  [&](const std::string& id) { return ids_equal(id, app.id); });
    return apps;
}

// Works on a copy of the settings, so the lock is not held while installed applications are
// listed. The ordered JSON type keeps insertion order, which makes the order of the assignments
// below the order in the answer.
CommandAnswer desktop_settings_get(AppState& state, const Autostart& autostart) {
    const Settings settings = state.settings_state.copy();
    const auto installed = detect::list_installed_apps();
    json answer = settings_to_json(settings);
    answer["autostart"] = autostart.query().enabled; // a failed query reports false
    json apps = json::array();
    for (const auto& app : settings_apps(installed, settings)) apps.push_back(to_json(app));
    answer["apps"] = std::move(apps);
    answer["version"] = std::string(app_version);
    return CommandAnswer::value(std::move(answer));
}

// Autostart goes to the system entry through its own service and is not written to the settings
// record. Every other key is checked and stored under the lock, then saved.
CommandAnswer desktop_settings_set(AppState& state, const Autostart& autostart,
                                   const std::function<void()>& refresh_tray, std::string_view key, const json& value) {
    // Has to come before the known check, which does not list this key and would answer it as
    // unknown.
    if (key == key_autostart) {
        if (!value.is_boolean()) return CommandAnswer::failure(std::string(text_expected_bool));
        auto error = value.get<bool>() ? autostart.enable() : autostart.disable();
        // Leaves before the tray refresh, and the service's own error text goes to the page.
        if (error) return CommandAnswer::failure(std::move(*error));
        refresh_tray();
        return CommandAnswer::null();
    }
    {
        // The enclosing block releases the lock before the save and the tray refresh, so neither
        // runs while this function holds the settings.
        auto settings = state.settings_state.lock();
        if (!known(key)) return CommandAnswer::failure(std::string(text_unknown_setting) + std::string(key));
        if (auto failed = store(*settings, key, value)) return CommandAnswer::failure(std::string(*failed));
    }
    // The value is in effect from here on, whether or not the file can follow.
    bool saved = save_settings(state);
    // Comes before the save result is looked at, because the tray has to follow the value in
    // memory even when the file was not written.
    refresh_tray();
    if (!saved) return CommandAnswer::failure(std::string(text_settings_not_saved));
    return CommandAnswer::null();
}

} // namespace quelto
