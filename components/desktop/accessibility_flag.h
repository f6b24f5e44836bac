// The desktop's accessibility switch: the org.a11y.Status properties of the accessibility bus
// launcher on the session bus. Browsers, Electron and Qt applications put their windows on
// the accessibility bus only while it is on, and desktops leave it off unless a screen reader
// runs; the launcher keeps the value in the desktop's settings across sessions.
//
// Both functions block for at most a few seconds on a session-bus call; call them from a
// worker or blocking thread, never from the GTK main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view a11y_bus_name = "org.a11y.Bus";
inline constexpr std::string_view a11y_bus_path = "/org/a11y/bus";
inline constexpr std::string_view a11y_status_interface = "org.a11y.Status";

enum class AccessibilityFlag {
    on,     // IsEnabled or ScreenReaderEnabled
    off,    // neither
    no_bus, // no accessibility bus launcher answers on the session bus
};

AccessibilityFlag read_accessibility_flag();

// Sets IsEnabled. Nothing on success, else the reason the bus gave.
std::optional<std::string> enable_accessibility();

} // namespace desktop
