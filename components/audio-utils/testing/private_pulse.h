// Test-only: a PulseAudio daemon of the test's own, in a private runtime folder, so that a
// test can stop it (SIGSTOP) or kill it without touching the rig's daemon. Also a scoped
// PULSE_SERVER override (libpulse reads it when a context is created).
#pragma once

#include "rig.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace audio_testing {

class ScopedPulseServer {
public:
    explicit ScopedPulseServer(const std::string& server) {
        if (const char* old = std::getenv("PULSE_SERVER")) m_old = old;
        setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~ScopedPulseServer() {
        if (m_old)
            setenv("PULSE_SERVER", m_old->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    ScopedPulseServer(const ScopedPulseServer&) = delete;
    ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

private:
    std::optional<std::string> m_old;
};

class PrivatePulse {
public:
    PrivatePulse() {
        const std::string dir = m_dir.path().string();
        m_socket = dir + "/native";
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            for (const char* drop : {"XDG_RUNTIME_DIR=", "HOME=", "XDG_CONFIG_HOME=", "PULSE_SERVER=",
                                     "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="})
                if (entry.rfind(drop, 0) == 0) entry.clear();
            if (!entry.empty()) env_strings.push_back(entry);
        }
        env_strings.push_back("XDG_RUNTIME_DIR=" + dir);
        env_strings.push_back("HOME=" + dir);
        env_strings.push_back("XDG_CONFIG_HOME=" + dir);
        // The rig's daemon holds the sound server's bus name; this one stays off the bus.
        env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus");
        std::vector<std::string> args = {
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
            "--disallow-exit",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket,
            "--load=module-null-sink sink_name=private_spk"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir + "/pulse.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (m_pid <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (testkit::run({"pactl", "-s", server(), "info"}).status == 0) {
                m_ready = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~PrivatePulse() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ready() const { return m_ready; }
    std::string server() const { return "unix:" + m_socket; }
    // The server keeps its socket open but answers nothing: a connection never completes.
    void hang() { kill(m_pid, SIGSTOP); }
    void resume() { kill(m_pid, SIGCONT); }
    std::string log() const { return testkit::read_file(m_dir / "pulse.log"); }

private:
    testkit::TempDir m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace audio_testing
