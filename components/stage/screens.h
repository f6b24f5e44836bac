// Screens as the stage windows see them: stable screen keys, the window label of each key's
// stage window, the screen list the page shows and the geometry of a stage window on its
// screen. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qstage {

// A monitor as the shell reports it, in physical pixels.
struct StageMonitor {
    std::optional<std::string> name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;
};

struct KeyedScreen {
    std::string key;
    std::string name; // empty when the monitor has none
    StageMonitor monitor;
};

// Ordered by x, then y (stable); "name@WxH" ("screen" for a missing or empty name), with
// "#2", "#3", ... on repeats.
std::vector<KeyedScreen> keyed_screens(const std::vector<StageMonitor>& monitors);
// The first entry carrying `key`, or nothing.
std::optional<KeyedScreen> find_screen(const std::vector<KeyedScreen>& screens, std::string_view key);
std::vector<std::string> screen_keys(const std::vector<KeyedScreen>& screens);

// "stage-" + the key with every code point other than an ASCII letter or digit made one "-".
std::string stage_window_label(std::string_view key);

struct StageScreen {
    std::string key;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    bool console = false;
    bool showing = false;
};

// The compact JSON array the page gets (command result and event payload alike).
std::string stage_screens_json(const std::vector<StageScreen>& screens);

// Same physical position and size.
bool same_place(const StageMonitor& a, const StageMonitor& b);

struct LogicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The monitor's scale factor, where one below 1 (or not a number) counts as 1.
double usable_scale(const StageMonitor& monitor);
// The whole monitor in logical pixels.
LogicalRect logical_geometry(const StageMonitor& monitor);
// The set-aside window: 460 x 110 logical, 20 from the right edge and 30 above the bottom.
LogicalRect aside_geometry(const StageMonitor& monitor);

} // namespace qstage
