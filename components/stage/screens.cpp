/*
 * Computes screen keys, window labels, the page's JSON and window geometry from plain values, with
 * no state kept between calls. keyed_screens builds the keys, which find_screen looks up and
 * stage_window_label turns into window labels. The geometry functions divide physical pixels by
 * the monitor's own scale, after usable_scale has ruled out unusable ones.
 */
#include "stage/screens.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

namespace qstage {

namespace {
constexpr std::string_view nameless = "screen";
constexpr int aside_width = 460;
constexpr int aside_height = 110;
constexpr int aside_right_margin = 20;
constexpr int aside_bottom_margin = 30;

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
int logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }
} // namespace

std::vector<KeyedScreen> keyed_screens(const std::vector<StageMonitor>& monitors) {
    std::vector<const StageMonitor*> ordered;
    for (const auto& m : monitors) ordered.push_back(&m);
    // Sorting by position first keeps the numbering of equal screens independent of the order the
    // shell lists them in. Two nameless 1920x1080 monitors at x 0 and 1920 become screen@1920x1080
    // and screen@1920x1080#2.
    std::stable_sort(ordered.begin(), ordered.end(), [](const StageMonitor* a, const StageMonitor* b) {
        return a->x != b->x ? a->x < b->x : a->y < b->y;
    });
    std::map<std::string, int> seen;
    std::vector<KeyedScreen> out;
    for (const auto* m : ordered) {
        std::string name = m->name.value_or("");
        std::string base = (name.empty() ? std::string(nameless) : name) + "@" + std::to_string(m->width) + "x" +
                           std::to_string(m->height);
        int n = ++seen[base];
        out.push_back({n == 1 ? base : base + "#" + std::to_string(n), std::move(name), *m});
    }
    return out;
}

// Returns a copy, so the result outlives a temporary list passed in.
std::optional<KeyedScreen> find_screen(const std::vector<KeyedScreen>& screens, std::string_view key) {
    for (const auto& s : screens)
        if (s.key == key) return s;
    return std::nullopt;
}

std::vector<std::string> screen_keys(const std::vector<KeyedScreen>& screens) {
    std::vector<std::string> keys;
    for (const auto& s : screens) keys.push_back(s.key);
    return keys;
}

std::string stage_window_label(std::string_view key) {
    std::string label = "stage-";
    // A UTF-8 continuation byte adds nothing, so a two-byte letter gives one dash; DP-1@1920x1080
    // becomes stage-DP-1-1920x1080.
    for (unsigned char c : key) {
        if (is_ascii_alnum(c)) label += static_cast<char>(c);
        else if (!is_continuation(c)) label += '-'; // one "-" per code point
    }
    return label;
}

std::string stage_screens_json(const std::vector<StageScreen>& screens) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : screens) {
        nlohmann::ordered_json o;
        o["key"] = s.key;
        o["name"] = s.name;
        o["width"] = s.width;
        o["height"] = s.height;
        o["primary"] = s.primary;
        o["console"] = s.console;
        o["showing"] = s.showing;
        list.push_back(std::move(o));
    }
    // Keys and names come from the display server: never let a stray byte throw.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool same_place(const StageMonitor& a, const StageMonitor& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

double usable_scale(const StageMonitor& monitor) {
    // A scale of 0, NaN or infinity would spoil the divisions below; 1 leaves the pixel values as
    // they are.
    return std::isfinite(monitor.scale) && monitor.scale >= 1.0 ? monitor.scale : 1.0;
}

// At scale 1.5 a width of 2560 physical pixels is 1706.67 logical and rounds to 1707.
LogicalRect logical_geometry(const StageMonitor& m) {
    double s = usable_scale(m);
    return {logical(m.x, s), logical(m.y, s), logical(m.width, s), logical(m.height, s)};
}

LogicalRect aside_geometry(const StageMonitor& m) {
    double s = usable_scale(m);
    // The edges stay fractional until the end, so each coordinate is rounded once. A 3840x2160
    // monitor at 0,0 with scale 2 has its edges at 1920 and 1080, which puts the window at
    // 1440,940.
    double right = m.width / s + m.x / s;
    double bottom = m.height / s + m.y / s;
    return {static_cast<int>(std::lround(right - aside_width - aside_right_margin)),
            static_cast<int>(std::lround(bottom - aside_height - aside_bottom_margin)), aside_width, aside_height};
}

} // namespace qstage
