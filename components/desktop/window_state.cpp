/*
 * Turns window geometries into a JSON object keyed by window label and back. Reading is forgiving:
 * the file is parsed without exceptions and each entry is checked by itself, so one bad entry
 * costs only that window. Writing builds the text first and then hands it to the shared file
 * helper, whose failure text goes back to the caller.
 */
#include "desktop/window_state.h"

#include "desktop/detail/files.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace desktop {
namespace {

namespace keys {
// Used by both reader and writer. Changing one makes the entries in files already saved fail the
// check and be dropped.
inline constexpr const char* x = "x";
inline constexpr const char* y = "y";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* maximized = "maximized";
} // namespace keys

std::optional<int> int_field(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative whole numbers as unsigned. They are compared as such first,
    // because one above the signed 64-bit range would turn negative if read as int64_t.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<WindowGeometry> parse_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto x = int_field(entry, keys::x);
    auto y = int_field(entry, keys::y);
    auto width = int_field(entry, keys::width);
    auto height = int_field(entry, keys::height);
    auto maximized = entry.find(keys::maximized);
    // Positions may be negative, sizes must be above zero. One missing or wrong field drops the
    // whole entry; nothing is filled in with defaults.
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0 || maximized == entry.end() ||
        !maximized->is_boolean())
        return std::nullopt;
    return WindowGeometry{*x, *y, *width, *height, maximized->get<bool>()};
}

} // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    // Without exceptions a syntax error yields a discarded value, which is not an object, so the
    // check below covers broken text and other top-level types alike.
    auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    WindowStates states;
    if (!doc.is_object()) return states;
    for (auto& [label, entry] : doc.items()) {
        if (auto geometry = parse_entry(entry)) states.emplace(label, *geometry);
    }
    return states;
}

std::string window_states_json(const WindowStates& states) {
    // The ordered type keeps the fields as inserted, x first; the plain one would sort them by
    // name and put "height" first.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [label, g] : states) {
        doc[label] = {{keys::x, g.x}, {keys::y, g.y}, {keys::width, g.width}, {keys::height, g.height},
                      {keys::maximized, g.maximized}};
    }
    // Labels are our own but may carry any text: replace broken UTF-8 rather than throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
    return detail::write_file(file, window_states_json(states));
}

} // namespace desktop
