// The desktop services that command bodies call but that live in other parts of the program
// (tray, recorder window, main window, clipboard, desktop notifications). The assembled
// application fills the hooks in once at start, before the first command, and registers the
// record as shared state; nothing changes them afterwards. A hook left empty is a service
// this build does not have: calling it does nothing, and the clipboard answers that it is not
// available. Every call may come from any thread; the services move to the main thread
// themselves where they need it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelto {

inline constexpr std::string_view clipboard_not_available = "The clipboard is not available.";

struct DesktopServices {
    // Rebuilds the tray's menu, image and title from the current state.
    std::function<void()> refresh_tray_hook;
    // Closes the window labelled "recorder" when it exists, marking the close as the
    // program's own (RecorderFlags::closing) first.
    std::function<void()> close_recorder_window_hook;
    // Shows, un-minimises and focuses the main window.
    std::function<void()> show_main_window_hook;
    // Puts the text on the clipboard; gives the failure text, or nothing on success.
    std::function<std::optional<std::string>(std::string_view text)> set_clipboard_text_hook;
    // Shows a desktop notification; its failures stay inside.
    std::function<void(std::string_view title, std::string_view body)> show_notification_hook;

    void refresh_tray() const {
        if (refresh_tray_hook) refresh_tray_hook();
    }
    void close_recorder_window() const {
        if (close_recorder_window_hook) close_recorder_window_hook();
    }
    void show_main_window() const {
        if (show_main_window_hook) show_main_window_hook();
    }
    std::optional<std::string> set_clipboard_text(std::string_view text) const {
        if (!set_clipboard_text_hook) return std::string(clipboard_not_available);
        return set_clipboard_text_hook(text);
    }
    void show_notification(std::string_view title, std::string_view body) const {
        if (show_notification_hook) show_notification_hook(title, body);
    }
};

} // namespace quelto
