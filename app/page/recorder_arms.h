// Command bodies of the floating recorder window, the clipboard and the recordings folder.
// They run on the thread that delivers page commands; app_open_backups blocks on creating a
// folder.
#pragma once

#include "core/app_state.h"
#include "core/command_answer.h"
#include "core/desktop_services.h"

#include <atomic>
#include <string_view>

namespace quelto {

CommandAnswer app_recorder_close(const DesktopServices& services);
CommandAnswer app_recorder_pop_in(const DesktopServices& services);
CommandAnswer app_recorder_pin(RecorderFlags& flags, bool pinned);
// Null, or the clipboard's failure text.
CommandAnswer app_copy_text(const DesktopServices& services, std::string_view text);
// Creates "<app data>/recordings" and hands it to the desktop's opener; null, or the failure
// text of finding or creating the folder (the opener's own failure is only logged).
CommandAnswer app_open_backups();

} // namespace quelto
