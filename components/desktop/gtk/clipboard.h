// Text on the desktop clipboard (the CLIPBOARD selection). GTK keeps the selection owned and
// answers other programs' requests from the main loop for as long as the process runs, or
// until another program takes the clipboard; clipboard managers may keep a copy after exit.
// Main thread only: other threads ask the main thread to run it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// Shown when there is no display to hold a clipboard.
inline constexpr std::string_view clipboard_unsupported =
    "The selected clipboard is not supported with the current system configuration.";

// Puts `text` on the clipboard (text that is not UTF-8 is repaired); gives the failure
// text, or nothing.
std::optional<std::string> set_clipboard_text(std::string_view text);

} // namespace desktop
