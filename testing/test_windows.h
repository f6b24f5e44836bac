// X11 windows of the test's choosing (the quelto_test_windows fixture), on the display of
// DISPLAY or of `env`, and a private Xvfb for tests that need a screen of their own.
#pragma once

#include "testing/rig.h"

#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

class TestWindows {
public:
    // `specs`: one "name=…,class=…,title=…,w=…,h=…,rgb=rrggbb[,pid=0]" per window.
    TestWindows(const std::string& fixture, const std::vector<std::string>& specs, EnvChanges env = {})
        : m_env(std::move(env)) {
        std::vector<std::string> argv{fixture};
        for (const auto& s : specs) {
            argv.push_back("--window");
            argv.push_back(s);
        }
        m_child = Child::spawn(argv, m_env);
        m_ready = wait_until([&] { return m_child->out().find("ready\n") != std::string::npos; },
                             std::chrono::seconds(30));
        for (const auto& line : lines_with(m_child->out(), "window ")) {
            std::istringstream in(line.substr(7));
            std::string name;
            std::uint32_t id = 0;
            in >> name >> id;
            m_ids[name] = id;
        }
    }

    bool ready() const { return m_ready; }
    std::string err() const { return m_child->err(); }
    std::uint32_t id(const std::string& name) const { return m_ids.at(name); }
    pid_t pid() const { return m_child->pid(); }

    // Fills the window with one colour, or sets one pixel.
    bool paint(const std::string& name, std::uint32_t rgb) { return set_paint(name, std::to_string(rgb)); }
    bool paint_pixel(const std::string& name, std::uint32_t rgb, int x, int y) {
        return set_paint(name, std::to_string(rgb) + "," + std::to_string(x) + "," + std::to_string(y));
    }
    // A covered window reads black: bring it to the top first.
    bool raise(const std::string& name) { return tool({"xdotool", "windowraise", hex(id(name))}); }
    bool minimise(const std::string& name) { return tool({"xdotool", "windowminimize", hex(id(name))}); }
    // Brings a minimised window back (through the window manager).
    bool restore(const std::string& name) { return tool({"xdotool", "windowactivate", hex(id(name))}); }
    // Moves the window's top-left corner to x, y of the screen (a window manager adds its frame).
    bool move(const std::string& name, int x, int y) {
        return tool({"xdotool", "windowmove", hex(id(name)), std::to_string(x), std::to_string(y)});
    }
    // Ends the fixture: its windows go with its connection.
    void close() {
        m_child->kill(SIGKILL);
        m_child->wait(std::chrono::seconds(10));
    }

    static std::string hex(std::uint32_t id) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", id);
        return text;
    }

private:
    bool set_paint(const std::string& name, const std::string& values) {
        return tool({"xprop", "-id", hex(id(name)), "-f", "_QUELTO_TEST_PAINT", "32c", "-set", "_QUELTO_TEST_PAINT",
                     values});
    }
    bool tool(const std::vector<std::string>& argv) {
        std::map<std::string, std::string> env;
        for (const auto& [k, v] : m_env)
            if (v) env[k] = *v;
        return run(argv, env).status == 0;
    }

    EnvChanges m_env;
    std::unique_ptr<Child> m_child;
    std::map<std::string, std::uint32_t> m_ids;
    bool m_ready = false;
};

// Xvfb draws its cursor into the pixels of the window under it, and they stay so until the
// window repaints: park the pointer in the screen's bottom-right corner before opening windows.
inline void park_pointer() { run({"xdotool", "mousemove", "--", "100000", "100000"}); }

// An Xvfb of the test's own ("WxHxDEPTH"), without a window manager; stopped with the object.
// `options` go to Xvfb as they are (such as "-extension", "Composite").
class PrivateXvfb {
public:
    explicit PrivateXvfb(const std::string& screen, const std::vector<std::string>& options = {}) {
        for (int n = 200 + ::getpid() % 400, tries = 0; tries < 40 && !m_up; ++n, ++tries) {
            if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
            m_display = ":" + std::to_string(n);
            std::vector<std::string> argv{"Xvfb", m_display, "-screen", "0", screen, "-nolisten", "tcp"};
            argv.insert(argv.end(), options.begin(), options.end());
            m_server = Child::spawn(argv);
            m_up = wait_until(
                [&] {
                    return run({"xdpyinfo"}, {{"DISPLAY", m_display}}).status == 0 || m_server->wait(std::chrono::milliseconds(0));
                },
                std::chrono::seconds(20)) &&
                   run({"xdpyinfo"}, {{"DISPLAY", m_display}}).status == 0;
            if (!m_up) m_server.reset();
        }
    }
    bool up() const { return m_up; }
    const std::string& display() const { return m_display; }
    EnvChanges env() const { return {{"DISPLAY", m_display}}; }

private:
    std::unique_ptr<Child> m_server;
    std::string m_display;
    bool m_up = false;
};

} // namespace testkit
