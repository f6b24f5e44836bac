// Helpers for tests that run against the rig of scripts/test (Xvfb and a window manager, a
// private session bus and accessibility bus, a PulseAudio daemon). A test whose service is
// missing is skipped with the reason, never passed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace testkit {

struct CommandResult {
    int status = -1; // exit status, or -1 when the command did not start or was killed
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the current environment plus `env` overrides
// (an empty value unsets the variable) and waits for it.
CommandResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& stdin_text = {});

// Environment overrides for spawn(): a value sets the variable (even to the empty text),
// nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
// The value of an EnvChanges entry that unsets its variable.
inline const std::optional<std::string> unset;

// A child process running in the background; its standard output and error are collected,
// its standard input is /dev/null. The destructor kills (SIGKILL) and reaps it if it still runs.
class Child {
public:
    static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const EnvChanges& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    void kill(int signal);
    // The exit status, or -N when a signal N ended it; nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    Child(pid_t pid, int out_fd, int err_fd);
    void read_output(std::stop_token stop, int out_fd, int err_fd);

    pid_t m_pid;
    std::optional<int> m_status;
    mutable std::mutex m_mutex;
    std::string m_out, m_err;
    std::atomic<bool> m_reader_done{false};
    std::jthread m_reader;
};

// Polls `ready` every 20 ms until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// A lock shared by every process on this machine (flock on a file under /run/lock, or /tmp
// when that is missing), held from construction to destruction. Two test suites running at
// once (two developers, or a developer beside CI) queue on it for a resource that the
// suites' own RESOURCE_LOCKs cannot share, such as a fixed port. Throws std::runtime_error
// when the lock is still taken after `timeout`. The descriptor is close-on-exec, so children
// never keep it.
class MachineLock {
public:
    MachineLock(const std::string& name, std::chrono::milliseconds timeout);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;
    // How long the constructor waited for another holder.
    std::chrono::milliseconds waited() const { return m_waited; }
    // The file that the lock of this name is taken on.
    static std::filesystem::path file_for(const std::string& name);

private:
    int m_fd = -1;
    std::chrono::milliseconds m_waited{0};
};

// Whether a thread of this process (by its kernel id) is asleep in the kernel, as a thread that
// waits for a lock, a condition or a channel is.
bool thread_sleeps(pid_t tid);

// Sets and unsets environment variables of this process for one scope, and restores them.
class ScopedEnv {
public:
    explicit ScopedEnv(const EnvChanges& changes);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    EnvChanges m_saved;
};

// Why the service is unusable, or nothing when it answers.
std::optional<std::string> missing_display();
std::optional<std::string> missing_session_bus();
std::optional<std::string> missing_pulse();

// A session bus of the test's own: a dbus-daemon listening on `socket`, stopped when the
// object dies. up() tells whether it answered within 30 s. The socket's folder is the runtime
// folder of what the bus starts on demand (such as the accessibility bus launcher), so their
// sockets never take the place of the rig's.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& socket);
    bool up() const { return m_up; }
    const std::string& address() const { return m_address; }
    // For a program under test: this bus, its runtime folder, and the rig's sound server.
    EnvChanges env() const;

private:
    std::filesystem::path m_run;
    std::string m_address;
    std::optional<std::string> m_pulse;
    std::unique_ptr<Child> m_daemon;
    bool m_up = false;
};

// A fresh folder removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
// The lines of a program's output that begin with `prefix`, in order.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix);
void write_file(const std::filesystem::path& path, const std::string& content);
// "2026-03-02T09:00:00Z": the instant in UTC, whole seconds.
std::string utc_rfc3339(std::chrono::system_clock::time_point time);

} // namespace testkit

#define QUELTO_REQUIRE(check)                                                                      \
    do {                                                                                           \
        if (auto why_missing = testkit::check()) GTEST_SKIP() << *why_missing;                     \
    } while (0)
#define QUELTO_REQUIRE_DISPLAY() QUELTO_REQUIRE(missing_display)
#define QUELTO_REQUIRE_SESSION_BUS() QUELTO_REQUIRE(missing_session_bus)
#define QUELTO_REQUIRE_PULSE() QUELTO_REQUIRE(missing_pulse)
