// Test-only: a PipeWire stack of the test's own (pipewire, wireplumber, pipewire-pulse) in a
// private runtime folder, on the rig's session bus (WirePlumber needs one). Clients reach it
// with PIPEWIRE_RUNTIME_DIR (libpipewire) or server() as PULSE_SERVER (libpulse). The
// processes are stopped by pid, newest first, when the object dies.
#pragma once

#include "rig.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace audio_testing {

class PrivatePipeWire {
public:
    PrivatePipeWire() {
        if (testkit::missing_session_bus()) {
            m_why = "no session bus";
            return;
        }
        const std::string dir = m_dir.path().string();
        chmod(dir.c_str(), 0700);
        const testkit::EnvChanges env = {{"XDG_RUNTIME_DIR", dir}, {"PULSE_SERVER", std::nullopt},
                                         {"PIPEWIRE_RUNTIME_DIR", std::nullopt}};
        if (!start({"pipewire"}, env, [&] { return std::filesystem::exists(m_dir / "pipewire-0"); })) return;
        if (!start({"wireplumber"}, env, [] { return true; })) return;
        if (!start({"pipewire-pulse"}, env, [&] {
                return testkit::run({"pactl", "-s", server(), "list", "short", "sinks"}).status == 0;
            }))
            return;
        m_ready = true;
    }
    ~PrivatePipeWire() {
        while (!m_children.empty()) m_children.pop_back(); // SIGKILL and reap, newest first
    }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // Why the stack is not usable, or nothing.
    std::optional<std::string> missing() const {
        if (m_ready) return std::nullopt;
        return "PipeWire did not come up: " + m_why;
    }
    std::string runtime_dir() const { return m_dir.path().string(); }
    std::string server() const { return "unix:" + (m_dir / "pulse" / "native").string(); }
    // pactl against this stack; the standard output, trimmed.
    testkit::CommandResult pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "-s", server()});
        return testkit::run(args);
    }

private:
    template <class Ready>
    bool start(const std::vector<std::string>& argv, const testkit::EnvChanges& env, Ready ready) {
        auto child = testkit::Child::spawn(argv, env);
        if (!child) {
            m_why = argv[0] + " did not start";
            return false;
        }
        m_children.push_back(std::move(child));
        if (!testkit::wait_until(ready, std::chrono::seconds(10))) {
            m_why = argv[0] + " not ready: " + m_children.back()->err();
            return false;
        }
        return true;
    }

    testkit::TempDir m_dir;
    std::vector<std::unique_ptr<testkit::Child>> m_children;
    bool m_ready = false;
    std::string m_why;
};

} // namespace audio_testing
