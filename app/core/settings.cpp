// Everything JSON about the settings file lives here: nlohmann::json is slow to compile.
#include "core/settings.h"

#include "core/settings_json.h"
#include "text/utf8.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace quelto {
namespace {

using json = nlohmann::ordered_json;

// Counts the objects and arrays open at once: with 128 open, the start of one more throws.
constexpr size_t max_depth = 128;

// Reading one value of each field type; false refuses the document.
bool read_value(const json& j, bool& out) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
}

bool read_value(const json& j, std::uint32_t& out) {
    // Integers only: "3.0" and "3e0" parse as floating point and are refused.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        // Without this check 4294967296 would wrap to 0 in the cast and pass as a valid setting.
        if (v > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    // The parser stores a number with a minus sign as signed, so -0 misses the branch above. -1
    // gets here too, fails the comparison with zero and is refused.
    if (j.is_number_integer() && j.get<std::int64_t>() == 0) { // "-0"
        out = 0;
        return true;
    }
    return false;
}

bool read_value(const json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}

bool read_value(const json& j, std::optional<std::string>& out) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    std::string s;
    if (!read_value(j, s)) return false;
    out = std::move(s);
    return true;
}

bool read_value(const json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return false;
    // Items are gathered in a local list, so a bad item in the middle leaves the target as it was.
    std::vector<std::string> list;
    for (const auto& item : j) {
        std::string s;
        if (!read_value(item, s)) return false;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return true;
}

// Takes an application as an object or as a pair: {"id":"a","name":"b"} and ["a","b"] give the
// same result. The pair must have exactly two items, while further members of an object are
// ignored.
bool read_custom_app(const json& j, CustomApp& out) {
    if (j.is_array()) {
        return j.size() == 2 && read_value(j[0], out.id) && read_value(j[1], out.name);
    }
    if (!j.is_object()) return false;
    auto id = j.find("id");
    auto name = j.find("name");
    return id != j.end() && name != j.end() && read_value(*id, out.id) && read_value(*name, out.name);
}

bool read_value(const json& j, std::vector<CustomApp>& out) {
    if (!j.is_array()) return false;
    std::vector<CustomApp> list;
    for (const auto& item : j) {
        CustomApp app;
        if (!read_custom_app(item, app)) return false;
        list.push_back(std::move(app));
    }
    out = std::move(list);
    return true;
}

// Being an exact match and not a template, this overload is preferred to the generic one below, as
// is the one for optional strings.
json to_json_value(const std::vector<CustomApp>& apps) {
    json list = json::array();
    for (const auto& app : apps) list.push_back(json{{"id", app.id}, {"name", app.name}});
    return list;
}
template <class T>
json to_json_value(const T& value) {
    return json(value);
}
json to_json_value(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

struct FieldIo {
    const char* key;
    bool (*read)(Settings&, const json&);
    void (*write)(const Settings&, json&, const char*);
};

// The member pointer is a template argument and not a capture. The lambdas therefore capture
// nothing and convert to the plain function pointers of FieldIo, and the member's type selects the
// read_value and to_json_value overloads.
template <auto Member>
constexpr FieldIo field(const char* key) {
    return {key, [](Settings& s, const json& j) { return read_value(j, s.*Member); },
            [](const Settings& s, json& out, const char* k) { out[k] = to_json_value(s.*Member); }};
}

// The keys in file order.
constexpr FieldIo fields[] = {
    field<&Settings::lang>("lang"),
    field<&Settings::last_path>("last_path"),
    field<&Settings::detect_meetings>("detect_meetings"),
    field<&Settings::onboarded>("onboarded"),
    field<&Settings::ignored_apps>("ignored_apps"),
    field<&Settings::custom_apps>("custom_apps"),
    field<&Settings::recent_mic_apps>("recent_mic_apps"),
    field<&Settings::detect_delay_secs>("detect_delay_secs"),
    field<&Settings::respect_focus>("respect_focus"),
    field<&Settings::remind_before_mins>("remind_before_mins"),
    field<&Settings::floating_recorder>("floating_recorder"),
    field<&Settings::backup_days>("backup_days"),
    field<&Settings::auto_update>("auto_update"),
    field<&Settings::notify_summary>("notify_summary"),
    field<&Settings::menu_bar_title>("menu_bar_title"),
    field<&Settings::show_in_dock>("show_in_dock"),
    field<&Settings::show_tray>("show_tray"),
    field<&Settings::auto_join>("auto_join"),
    field<&Settings::call_audio>("call_audio"),
    field<&Settings::auto_notes>("auto_notes"),
    field<&Settings::capture_shared_screens>("capture_shared_screens"),
    field<&Settings::keep_raw_mic>("keep_raw_mic"),
    field<&Settings::aec_engine>("aec_engine"),
};
// A document in array form addresses the fields by position, so a new key placed in the middle
// shifts the meaning of the values after it. Adding or removing a key stops the build here until
// the count is updated.
static_assert(std::size(fields) == 23);

// The parser keeps only the last of duplicate keys, so the duplicates are found while
// parsing: each object reports its place (keys and array indexes from the top) when one of
// its keys repeats. The same pass enforces the nesting limit.
class StructureCheck {
public:
    // Not derived from json::exception, so the caller of the parser needs a separate catch for it.
    struct TooDeep {};

    // Called by the parser for each event. It returns true throughout, so no value is dropped from
    // the document; refusal is decided later from the recorded places.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start:
            if (m_stack.size() >= max_depth) throw TooDeep{};
            m_stack.push_back({event == E::object_start, {}, {}, 0, false});
            break;
        case E::key:
            m_stack.back().last_key = parsed.get<std::string>();
            if (!m_stack.back().keys.insert(m_stack.back().last_key).second) m_stack.back().repeated = true;
            break;
        case E::object_end:
        case E::array_end: {
            // The order matters here. The flag is saved before its frame goes, place() must see
            // only the enclosing frames, and the parent's index may move on only after the place
            // is recorded. In {"custom_apps":[{},{"id":"a","id":"b"}]} the second element is
            // recorded under the steps custom_apps and 1; the outermost object has the empty
            // place.
            bool repeated = m_stack.back().repeated;
            m_stack.pop_back();
            if (repeated) m_repeated.insert(place());
            element_done();
            break;
        }
        case E::value:
            element_done();
            break;
        }
        return true;
    }

    bool repeated_in(const std::string& place) const { return m_repeated.contains(place); }

    // Recording and lookup both build places through this function, so equal positions give equal
    // strings.
    static std::string child(const std::string& place, std::string_view step) {
        std::string out = place;
        out += '\x1f';
        out += step;
        return out;
    }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string last_key;
        size_t index;
        bool repeated;
    };

    // The place of the value that just ended, inside the frames still open.
    std::string place() const {
        std::string out;
        for (const auto& f : m_stack) out = child(out, f.object ? f.last_key : std::to_string(f.index));
        return out;
    }

    // Only arrays count their elements; inside an object the last key already tells the position.
    void element_done() {
        if (!m_stack.empty() && !m_stack.back().object) ++m_stack.back().index;
    }

    std::vector<Frame> m_stack;
    std::set<std::string> m_repeated;
};

// Looks up the direct elements of the list only. A key repeated deeper inside an unknown setting
// is therefore not a reason for refusal.
bool custom_apps_unique(const StructureCheck& check, const std::string& place, const json& value) {
    if (!value.is_array()) return true;
    for (size_t i = 0; i < value.size(); ++i)
        if (check.repeated_in(StructureCheck::child(place, std::to_string(i)))) return false;
    return true;
}

} // namespace

Settings default_settings() { return Settings{}; }

nlohmann::ordered_json settings_to_json(const Settings& settings) {
    json out = json::object();
    for (const auto& f : fields) f.write(settings, out, f.key);
    return out;
}

// With the replace handler, a string holding invalid UTF-8 is written with U+FFFD in place of the
// bad bytes instead of throwing.
std::string serialize_settings(const Settings& settings) {
    // Control characters as \b \t \n \f \r or \u00xx (lower case), everything else as UTF-8.
    return settings_to_json(settings).dump(2, ' ', false, json::error_handler_t::replace);
}

std::string serialize_custom_apps(const std::vector<CustomApp>& apps) {
    std::string text = to_json_value(apps).dump(2, ' ', false, json::error_handler_t::replace);
    // Nested one level, as inside the settings object.
    std::string out;
    // Line breaks inside strings are already escaped, so each one met here belongs to the layout.
    // The first line gets no indentation because it follows the key, and an empty list stays "[]".
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

std::optional<Settings> deserialize_settings(std::string_view text) {
    // The parser would skip a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF") || !qtext::is_utf8(text)) return std::nullopt;
    StructureCheck check;
    json doc;
    try {
        // The parser takes its callback by value. std::ref keeps it working on this very object,
        // otherwise the repeats would be collected in a copy and lost. The last two arguments turn
        // exceptions on and comments off.
        doc = json::parse(text.begin(), text.end(), std::ref(check), true, false);
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const StructureCheck::TooDeep&) {
        return std::nullopt;
    }

    Settings settings = default_settings();
    if (doc.is_array()) {
        // A shorter array is accepted and leaves the remaining fields at their defaults; a longer
        // one has values without a field.
        if (doc.size() > std::size(fields)) return std::nullopt;
        for (size_t i = 0; i < doc.size(); ++i) {
            if (!fields[i].read(settings, doc[i])) return std::nullopt;
            if (std::string_view(fields[i].key) == "custom_apps" &&
                !custom_apps_unique(check, StructureCheck::child("", std::to_string(i)), doc[i]))
                return std::nullopt;
        }
        return settings;
    }
    if (!doc.is_object() || check.repeated_in("")) return std::nullopt;
    for (const auto& f : fields) {
        auto it = doc.find(f.key);
        if (it == doc.end()) continue;
        if (!f.read(settings, *it)) return std::nullopt;
    }
    // An absent key gives a null value here, which counts as free of repeats.
    if (!custom_apps_unique(check, StructureCheck::child("", "custom_apps"), doc.value("custom_apps", json())))
        return std::nullopt;
    return settings;
}

LoadedSettings read_settings_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, whatever the cause, counts as absent, so the flag stays false.
    // An empty file does open, but its text is not JSON, so it ends as rejected.
    if (!in) return {default_settings(), false};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {default_settings(), true};
    if (auto settings = deserialize_settings(text.str())) return {std::move(*settings), false};
    return {default_settings(), true};
}

} // namespace quelto
