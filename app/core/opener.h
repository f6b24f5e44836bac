// Links and folders leave the program through the desktop's opener, xdg-open. Callable from
// any thread; returns as soon as the opener has started and keeps no handle to it (the
// opener is reparented to init, so nothing is left to reap).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelto {

using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment as it is now.
Environment current_environment();

// The opener's environment made from the program's: inside an application image (APPDIR and
// APPIMAGE set, APPDIR an absolute folder other than "/") entries pointing into the image are
// dropped, with APPDIR, APPIMAGE, ARGV0, OWD and an empty GTK_THEME; GDK_BACKEND is dropped
// when the program forced X11 itself.
Environment opener_environment(const Environment& program_env, bool x11_forced);

// Starts xdg-open on the target (a URL or a folder); a failure to start is logged.
void open_external(std::string_view target);

// The main window's answer to the page asking for a new window: http, https and mailto
// links go to the desktop's opener. The page never gets a window. Returns whether the link
// was handed to the opener.
bool open_link(std::string_view url);

} // namespace quelto
