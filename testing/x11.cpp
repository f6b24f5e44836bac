/*
 * Runs command-line tools and turns their text output into strings, flags and numbers. The member
 * run picks the display for a command, and the other methods reach it directly or through
 * first_line, prop, cardinals or info. Only the printed text of a CommandResult is used. Nothing
 * is cached, so a query runs its command again and sees the windows as they are then.
 */
#include "testing/x11.h"

#include <sstream>

namespace testkit {

CommandResult X11::run(const std::vector<std::string>& argv) const {
    // The testkit:: prefix is needed: inside the struct, the member run hides the free function.
    if (display.empty()) return testkit::run(argv);
    return testkit::run(argv, {{"DISPLAY", display}});
}

std::string X11::first_line(const std::vector<std::string>& argv) const {
    auto out = run(argv).out;
    return out.substr(0, out.find('\n'));
}

// xdotool takes the name as a regular expression. The anchors keep "Foo" from matching "Foo 2",
// but characters such as "." in a title still act as a pattern.
std::string X11::window(const std::string& title) const { return first_line({"xdotool", "search", "--name", "^" + title + "$"}); }

std::vector<std::string> X11::windows(const std::string& title) const {
    std::vector<std::string> out;
    std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string X11::visible_window(const std::string& title) const {
    return first_line({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
}

std::string X11::visible_window_of(pid_t pid) const {
    return first_line({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
}

std::string X11::prop(const std::string& id, const std::string& name) const { return run({"xprop", "-id", id, name}).out; }

bool X11::fullscreen(const std::string& id) const {
    // xprop echoes the property's name, but the text searched for is longer, so the echo alone
    // can't match.
    return prop(id, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

bool X11::above(const std::string& id) const {
    return prop(id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

// A mapped window with an unmapped ancestor is reported as IsUnviewable, so it counts as not
// mapped here.
bool X11::mapped(const std::string& id) const { return run({"xwininfo", "-id", id}).out.find("IsViewable") != std::string::npos; }

std::string X11::active() const { return first_line({"xdotool", "getactivewindow"}); }

std::string X11::geometry(const std::string& id) const {
    auto out = run({"xdotool", "getwindowgeometry", "--shell", id}).out;
    std::map<std::string, std::string> v;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    // A key that was not printed reads as an empty string, so no output at all gives ", x".
    return v["X"] + "," + v["Y"] + " " + v["WIDTH"] + "x" + v["HEIGHT"];
}

std::vector<int> X11::cardinals(const std::vector<std::string>& where, const std::string& name) const {
    std::vector<std::string> argv{"xprop"};
    argv.insert(argv.end(), where.begin(), where.end());
    argv.push_back(name);
    std::string out = run(argv).out;
    std::vector<int> values;
    auto at = out.find('=');
    // xprop prints no "=" for a property that isn't set, which gives an empty list.
    if (at == std::string::npos) return values;
    std::istringstream in(out.substr(at + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoi(item));
    return values;
}

std::vector<int> X11::workarea() const {
    auto v = cardinals({"-root"}, "_NET_WORKAREA");
    // _NET_WORKAREA holds four numbers per desktop; only the first desktop's are kept.
    if (v.size() > 4) v.resize(4);
    return v;
}

std::pair<int, int> X11::frame_corner(const std::string& id) const {
    auto extents = cardinals({"-id", id}, "_NET_FRAME_EXTENTS"); // left, right, top, bottom
    auto i = info(id);
    if (extents.size() != 4) return {-1, -1};
    // With x 100, width 320 and a right border of 2, the right edge is 422. The bottom edge uses
    // extents[3] the same way.
    return {i["Absolute upper-left X"] + i["Width"] + extents[1], i["Absolute upper-left Y"] + i["Height"] + extents[3]};
}

std::map<std::string, int> X11::info(const std::string& id) const {
    std::map<std::string, int> v;
    std::istringstream lines(run({"xwininfo", "-id", id}).out);
    for (std::string line; std::getline(lines, line);)
        if (auto colon = line.find(':'); colon != std::string::npos) {
            auto key = line.substr(0, colon);
            key.erase(0, key.find_first_not_of(' '));
            try {
                // stoi stops at the first character that isn't part of the number. When it throws,
                // no entry is made, since the right side is evaluated before v[key].
                v[key] = std::stoi(line.substr(colon + 1));
            } catch (...) {
                // not a number
            }
        }
    return v;
}

} // namespace testkit
