// Windows on an X display as a test reads and moves them, through xdotool, xprop, xwininfo.
#pragma once

#include "testing/rig.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct X11 {
    std::string display; // empty: the rig's

    CommandResult run(const std::vector<std::string>& argv) const;
    // The first line of what `argv` printed.
    std::string first_line(const std::vector<std::string>& argv) const;
    // Every window (mapped or not) whose title is `title`; the first one.
    std::string window(const std::string& title) const;
    // The visible windows whose title is `title`; the first one.
    std::vector<std::string> windows(const std::string& title) const;
    std::string visible_window(const std::string& title) const;
    // The first visible window of the process `pid`; empty when it shows none.
    std::string visible_window_of(pid_t pid) const;
    std::string prop(const std::string& id, const std::string& name) const;
    bool fullscreen(const std::string& id) const;
    bool above(const std::string& id) const;
    bool mapped(const std::string& id) const;
    std::string active() const;
    // "x,y wxh" of the window's content on the root.
    std::string geometry(const std::string& id) const;
    // The numbers of a CARDINAL list property ("NAME(CARDINAL) = 1, 2, 3") of `where` (xprop's
    // "-root", or "-id" and a window).
    std::vector<int> cardinals(const std::vector<std::string>& where, const std::string& name) const;
    // The desktop's work area: x, y, width, height.
    std::vector<int> workarea() const;
    // The right and bottom edges of the window's frame, on the screen; -1, -1 when unknown.
    std::pair<int, int> frame_corner(const std::string& id) const;
    // xwininfo's numbers by their label.
    std::map<std::string, int> info(const std::string& id) const;
};

} // namespace testkit
