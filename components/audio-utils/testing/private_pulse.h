// Test-only: a PulseAudio daemon of the test's own, in a private runtime folder, so that a
// test can stop it (SIGSTOP) or kill it without touching the rig's daemon. Also a scoped
// PULSE_SERVER override (libpulse reads it when a context is created).
#pragma once

#include "rig.h"

#include <csignal>
#include <memory>
#include <string>

namespace audio_testing {

class ScopedPulseServer : public testkit::ScopedEnv {
public:
    explicit ScopedPulseServer(const std::string& server)
        : testkit::ScopedEnv({{"PULSE_SERVER", server}}) {}
};

class PrivatePulse {
public:
    PrivatePulse() : m_socket((m_dir / "native").string()) {
        const std::string dir = m_dir.path().string();
        m_child = testkit::Child::spawn(
            {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket,
             "--load=module-null-sink sink_name=private_spk"},
            {{"XDG_RUNTIME_DIR", dir},
             {"HOME", dir},
             {"XDG_CONFIG_HOME", dir},
             {"PULSE_SERVER", std::nullopt},
             {"DISPLAY", std::nullopt},
             // The rig's daemon holds the sound server's bus name; this one stays off the bus.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}});
        m_ready = m_child && testkit::wait_until(
                                 [&] { return testkit::run({"pactl", "-s", server(), "info"}).status == 0; },
                                 std::chrono::seconds(30));
    }

    bool ready() const { return m_ready; }
    std::string server() const { return "unix:" + m_socket; }
    // The server keeps its socket open but answers nothing: a connection never completes.
    void hang() { m_child->kill(SIGSTOP); }
    std::string log() const { return m_child ? m_child->err() : "pulseaudio did not start"; }

private:
    testkit::TempDir m_dir;
    std::string m_socket;
    std::unique_ptr<testkit::Child> m_child; // killed and reaped first, before the folder goes
    bool m_ready = false;
};

} // namespace audio_testing
