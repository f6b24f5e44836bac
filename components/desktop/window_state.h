// The saved geometry of the program's windows: ".window-state.json" beside the settings, one
// entry per window label with size, position and maximized state. Pure data and file work
// with no state of its own: any thread; blocking file calls. Which labels are kept is the
// caller's choice (the GTK side filters before it records anything).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

// The window's own (inner) size in logical pixels and its frame position on the screen. When
// maximized, size and position are those it returns to on unmaximizing.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;

    bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The entries of the file. A missing, unreadable or damaged file gives no entries; an entry
// with a missing field, a field of the wrong type or a size that is not positive is left out
// and the others are kept.
WindowStates read_window_states(const std::filesystem::path& file);

// The file's text: a JSON object keyed by label, two-space indentation.
std::string window_states_json(const WindowStates& states);

// Replaces the file atomically (creating its folder); gives the failure text, or nothing.
std::optional<std::string> write_window_states(const std::filesystem::path& file, const WindowStates& states);

} // namespace desktop
