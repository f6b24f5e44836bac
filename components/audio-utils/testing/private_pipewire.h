// Test-only: a PipeWire stack of the test's own in a private runtime folder (it would share
// pulse/native with the rig's PulseAudio otherwise), with its own HOME and XDG state/config so
// that no saved defaults leak in, on the rig's session bus (WirePlumber needs one).
// `full` runs pipewire, wireplumber and pipewire-pulse; `daemon_only` is a PipeWire daemon
// without an audio session: streams never get linked. Clients reach it through client_env()
// (libpipewire and libpulse) or server() as PULSE_SERVER. The processes are killed before the
// folder goes.
#pragma once

#include "testing/rig.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio_testing {

class PrivatePipeWire {
public:
    enum class Session { full, daemon_only };

    explicit PrivatePipeWire(Session session = Session::full) {
        using namespace std::chrono_literals;
        if (auto bus = testkit::missing_session_bus()) {
            m_missing = "PipeWire needs the session bus: " + *bus;
            return;
        }
        if (testkit::run({"sh", "-c", "command -v pipewire && command -v wireplumber && command -v pipewire-pulse"})
                .status != 0) {
            m_missing = "pipewire, wireplumber or pipewire-pulse is not installed";
            return;
        }
        const std::string dir = m_dir.path().string();
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        for (const char* sub : {"home", "state", "config"}) std::filesystem::create_directories(m_dir / sub);
        const testkit::EnvChanges env{{"XDG_RUNTIME_DIR", dir},
                                      {"PIPEWIRE_RUNTIME_DIR", dir},
                                      {"HOME", dir + "/home"},
                                      {"XDG_STATE_HOME", dir + "/state"},
                                      {"XDG_CONFIG_HOME", dir + "/config"},
                                      {"PULSE_SERVER", std::nullopt},
                                      {"DISPLAY", std::nullopt}};
        m_pipewire = testkit::Child::spawn({"pipewire"}, env);
        if (!m_pipewire || !testkit::wait_until([&] { return std::filesystem::exists(m_dir / "pipewire-0"); }, 30s)) {
            m_missing = "pipewire did not come up: " + log();
            return;
        }
        if (session == Session::daemon_only) return;
        m_session = testkit::Child::spawn({"wireplumber"}, env);
        m_pulse = testkit::Child::spawn({"pipewire-pulse"}, env);
        const bool ready = m_session && m_pulse && testkit::wait_until([&] {
            auto r = pactl({"list", "short", "sinks"});
            return r.status == 0 && !r.out.empty();
        }, 30s);
        if (!ready) m_missing = "the PipeWire session did not come up: " + log();
    }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // Why the stack is not usable, or nothing.
    std::optional<std::string> missing() const { return m_missing; }
    // The daemon keeps its socket but answers nothing.
    void hang_daemon() { m_pipewire->kill(SIGSTOP); }
    std::string runtime_dir() const { return m_dir.path().string(); }
    // The PulseAudio server address of pipewire-pulse.
    std::string server() const { return "unix:" + (m_dir / "pulse" / "native").string(); }
    // This process as a client of the stack (libpipewire and libpulse).
    testkit::EnvChanges client_env() const {
        return {{"PIPEWIRE_RUNTIME_DIR", runtime_dir()}, {"PIPEWIRE_REMOTE", std::nullopt},
                {"PULSE_SERVER", server()}};
    }
    // pactl against this stack.
    testkit::CommandResult pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "-s", server()});
        return testkit::run(args);
    }
    // What the stack's processes wrote to their standard error.
    std::string log() const {
        std::string out;
        for (const auto* c : {&m_pipewire, &m_session, &m_pulse})
            if (*c) out += (*c)->err();
        return out;
    }

private:
    testkit::TempDir m_dir;
    std::optional<std::string> m_missing;
    std::unique_ptr<testkit::Child> m_pipewire, m_session, m_pulse; // killed before the folder goes
};

} // namespace audio_testing
