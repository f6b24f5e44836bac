// The first steps of main, before the shell is assembled: the permission probe and the
// display back-end choice. Both run once on the main thread before any other thread exists.
#pragma once

namespace quelto {

// Whether any command-line item (the program's path included) is exactly the probe flag.
bool is_probe_request(int argc, const char* const* argv);
// Prints the probe's answer on standard output; returns the exit status (0, or 1 with a
// message on standard error when standard output cannot be written).
int run_probe();

// On a Wayland desktop (WAYLAND_DISPLAY and DISPLAY both non-empty, GDK_BACKEND unset or
// empty, QUELTO_WAYLAND not exactly "1") sets GDK_BACKEND=x11 so the window goes through
// XWayland, and records that in x11_forced(). Returns whether it did.
bool choose_display_backend();
// Set once by choose_display_backend, never cleared; the desktop opener reads it.
bool x11_forced();

} // namespace quelto
