// Command bodies of the floating recorder window, the clipboard and the recordings folder.
// They run on the thread that delivers page commands; app_open_backups blocks on creating a
// folder.
#pragma once

#include "page/recorder_flags.h"
#include "core/command_answer.h"
#include <functional>
#include <optional>
#include <string>

#include <atomic>
#include <string_view>

namespace quelto {

inline constexpr std::string_view clipboard_not_available = "The clipboard is not available.";

// Puts the text on the clipboard; gives the failure text, or nothing on success. Any thread.
using SetClipboardText = std::function<std::optional<std::string>(std::string_view text)>;

// `close_recorder_window` closes the window labelled "recorder" as the program's own close;
// `show_main_window` shows, un-minimises and focuses the main window.
CommandAnswer app_recorder_close(const std::function<void()>& close_recorder_window);
CommandAnswer app_recorder_pop_in(const std::function<void()>& close_recorder_window,
                                  const std::function<void()>& show_main_window);
CommandAnswer app_recorder_pin(RecorderFlags& flags, bool pinned);
// Null, or the clipboard's failure text; without a clipboard, that it is not available.
CommandAnswer app_copy_text(const SetClipboardText& set_clipboard_text, std::string_view text);
// Creates "<app data>/recordings" and hands it to the desktop's opener; null, or the failure
// text of finding or creating the folder (the opener's own failure is only logged).
CommandAnswer app_open_backups();

} // namespace quelto
