// The recorder window's flags; the assembly makes them once and hands them to whatever reads
// or writes them.
#pragma once

#include <atomic>

namespace quelto {

// Flags of the recorder window, read and written without a lock from the commands, the
// window-event handler and the floating-recorder loop.
struct RecorderFlags {
    std::atomic<bool> pinned{false};    // set by the page; cleared when the window is destroyed
    std::atomic<bool> closing{false};   // the program itself is closing the window
    std::atomic<bool> dismissed{false}; // the user closed it; read and cleared by the floating recorder
    // The main window had the focus when the page last opened the recorder: the floating
    // recorder leaves it open until the main window has lost the focus once.
    std::atomic<bool> opened_from_main{false};
};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace quelto
