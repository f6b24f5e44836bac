// Command bodies of the floating recorder window, the clipboard and the recordings folder.
// They run on the thread that delivers page commands; app_open_backups blocks on creating a
// folder.
#pragma once

#include "core/command_answer.h"
#include "core/desktop_services.h"

#include <atomic>
#include <string_view>

namespace quelto {

// Process-wide flags of the recorder window, read and written without a lock from the
// commands, the window-event handler and the floating-recorder loop.
struct RecorderFlags {
    std::atomic<bool> pinned{false};  // set by the page; cleared when the window is destroyed
    std::atomic<bool> closing{false}; // the program itself is closing the window
};
static_assert(std::atomic<bool>::is_always_lock_free);

// The program's one set of recorder flags.
RecorderFlags& recorder_flags();

CommandAnswer app_recorder_close(const DesktopServices& services);
CommandAnswer app_recorder_pop_in(const DesktopServices& services);
CommandAnswer app_recorder_pin(RecorderFlags& flags, bool pinned);
// Null, or the clipboard's failure text.
CommandAnswer app_copy_text(const DesktopServices& services, std::string_view text);
// Creates "<app data>/recordings" and hands it to the desktop's opener; null, or the failure
// text of finding or creating the folder (the opener's own failure is only logged).
CommandAnswer app_open_backups();

} // namespace quelto
