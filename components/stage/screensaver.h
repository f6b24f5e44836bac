// The desktop's screen saver as the keep-awake inhibitor: Inhibit and UnInhibit of
// org.freedesktop.ScreenSaver on the session bus, made asynchronously (the answer comes on the
// GLib main context of the thread that asked, the program's main loop for any thread without
// a context of its own). A failed call logs nothing.
#pragma once

#include <memory>
#include <string>

#include "stage/keep_awake.h"

namespace qstage {

inline constexpr std::string_view screensaver_app_name = "Quelto";
inline constexpr std::string_view screensaver_reason = "A stage window is showing";

std::shared_ptr<Inhibitor> screensaver_inhibitor();

} // namespace qstage
