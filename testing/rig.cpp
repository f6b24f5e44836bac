/*
 * Starts and watches the processes a test needs, and sets up and restores the environment, locks
 * and folders around them. run() and Child::spawn() share SpawnArrays for the start and
 * pump_output() for the output; run() pumps in the caller until the command ends, while a Child
 * pumps on its own thread and is reaped by wait(). SessionBus builds on both: the daemon is a
 * Child, and run() probes it. Waiting with a time limit mostly goes through wait_until().
 */
#include "testing/rig.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <csignal>
#include <ctime>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testkit {
namespace {

// Starts from this process's environment and lays the changes over it, so a change wins over an
// inherited value. The split is at the first "=", so "A=b=c" is variable A with the value "b=c".
std::vector<std::string> merged_environment(const EnvChanges& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

// argv and the environment as the NUL-terminated arrays posix_spawnp takes; owns the strings.
struct SpawnArrays {
    // `args` and `envp` point into the string vectors, so those must be complete before the first
    // pointer is taken and must not change afterwards. A copy would still point into the
    // original's strings, hence no copying.
    SpawnArrays(const std::vector<std::string>& argv, const EnvChanges& env)
        : argv_strings(argv), env_strings(merged_environment(env)) {
        for (auto& s : argv_strings) args.push_back(s.data());
        args.push_back(nullptr);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    SpawnArrays(const SpawnArrays&) = delete;
    SpawnArrays& operator=(const SpawnArrays&) = delete;

    std::vector<std::string> argv_strings, env_strings;
    std::vector<char*> args, envp;
};

// Reads a child's standard output and error until both are at their end or `keep_going()`
// says no (asked every `poll_ms`; -1 waits as long as it takes), handing each piece to
// `sink(is_err, data, size)`. Closes both descriptors.
template <class KeepGoing, class Sink>
void pump_output(int out_fd, int err_fd, int poll_ms, KeepGoing keep_going, Sink sink) {
    // Both pipes are polled together: reading one to its end first could hang, with the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0 && keep_going()) {
        if (poll(fds, 2, poll_ms) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable because a pipe whose writers are gone may report it
            // alone; the read then returns 0 and the descriptor is closed below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll() skips a negative descriptor, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_fds;
            } else {
                sink(i == 1, buf, static_cast<size_t>(n));
            }
        }
    }
    // Reached with open descriptors when keep_going() ended the loop before the end of output.
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
}

} // namespace

CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& stdin_text) {
    EnvChanges changes; // an empty value removes the variable
    for (const auto& [k, v] : env) changes[k] = v.empty() ? std::nullopt : std::optional<std::string>(v);
    SpawnArrays spawn_arrays(argv, changes);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes on
    // 0, 1 and 2 stay open. If the child inherited in[1], it would hold its own input open and
    // never read to its end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, spawn_arrays.args[0], &actions, nullptr, spawn_arrays.args.data(),
                          spawn_arrays.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. While out[1] or err[1] stayed open here, the pipes would
    // never reach their end and pump_output() would not return.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    CommandResult result;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        result.err = "could not start " + argv.front();
        return result;
    }
    if (!stdin_text.empty()) [[maybe_unused]] auto n = ::write(in[1], stdin_text.data(), stdin_text.size());
    // Closing gives the child the end of its input; a command that reads until then would
    // otherwise wait forever.
    close(in[1]);
    pump_output(out[0], err[0], -1, [] { return true; },
                [&](bool is_err, const char* data, size_t n) { (is_err ? result.err : result.out).append(data, n); });
    int status = 0;
    // Only after the output is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Gives nullptr when a pipe or the process cannot be made. On success the read ends pass to the
// Child, whose reader thread closes them through pump_output().
std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, const EnvChanges& env) {
    SpawnArrays spawn_arrays(argv, env);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC)) return nullptr;
    if (pipe2(err, O_CLOEXEC)) {
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, spawn_arrays.args[0], &actions, nullptr, spawn_arrays.args.data(),
                          spawn_arrays.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, out[0], err[0]));
}

// The thread uses the mutex, the buffers and the done flag, so m_reader is declared after them: it
// starts once they exist, and as a jthread it is joined before they are destroyed.
Child::Child(pid_t pid, int out_fd, int err_fd) : m_pid(pid) {
    m_reader = std::jthread([this, out_fd, err_fd](std::stop_token stop) { read_output(stop, out_fd, err_fd); });
}

// SIGKILL cannot be caught, so the wait normally just reaps the child. The stop request covers a
// wait that gave up: the reader then leaves its loop at the next poll, 50 ms later at most when no
// output comes, and the jthread joins it.
Child::~Child() {
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    m_reader.request_stop();
}

void Child::read_output(std::stop_token stop, int out_fd, int err_fd) {
    // Stops at end of output, or soon after being asked (a grandchild may hold the pipes).
    pump_output(out_fd, err_fd, 50, [&] { return !stop.stop_requested(); },
                [this](bool is_err, const char* data, size_t n) {
                    std::lock_guard lock(m_mutex);
                    (is_err ? m_err : m_out).append(data, n);
                });
    // A jthread cannot be joined with a time limit, so wait() watches this flag instead.
    m_reader_done.store(true);
}

void Child::kill(int signal) {
    // Once the child is reaped its process id may be given to another process, so no signal goes
    // out after that.
    if (!m_status) ::kill(m_pid, signal);
}

// A child can be reaped only once, so the status is kept and later calls return it at once. The
// deadline is looked at after waitpid(), so a timeout of 0 still checks one time.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (m_status) return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // The sign tells the two endings apart: exit(3) gives 3, and death by SIGTERM (15)
            // gives -15.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the reader drain what the child wrote; a grandchild holding the pipes open does
    // not keep us waiting long.
    wait_until([this] { return m_reader_done.load(); }, std::chrono::seconds(2));
    // After the join nothing appends any more, so out() and err() are final once wait() has given
    // a status.
    m_reader.request_stop();
    m_reader.join();
    return m_status;
}

std::string Child::out() const {
    std::lock_guard lock(m_mutex);
    return m_out;
}

std::string Child::err() const {
    std::lock_guard lock(m_mutex);
    return m_err;
}

// `ready` is asked before the clock, so a timeout of 0 still gives one check. With a quick `ready`
// and 50 ms it is asked at about 0, 20, 40 and 60 ms, the last time after the deadline.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::filesystem::path MachineLock::file_for(const std::string& name) {
    // A /run/lock that exists but cannot be written by this user counts as missing.
    std::filesystem::path dir = std::filesystem::is_directory("/run/lock") && access("/run/lock", W_OK) == 0
                                    ? std::filesystem::path("/run/lock")
                                    : std::filesystem::path("/tmp");
    return dir / ("quelto-test-" + name + ".lock");
}

MachineLock::MachineLock(const std::string& name, std::chrono::milliseconds timeout) {
    auto path = file_for(name);
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); // another user's file: flock needs no write
    if (m_fd < 0) throw std::runtime_error("cannot open " + path.string());
    auto start = std::chrono::steady_clock::now();
    // flock() has no time limit of its own, so the non-blocking form is tried again until the
    // timeout.
    bool held = wait_until([this] { return flock(m_fd, LOCK_EX | LOCK_NB) == 0; }, timeout);
    m_waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!held) {
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here.
        close(m_fd);
        throw std::runtime_error(path.string() + " is still held by another process after " +
                                 std::to_string(m_waited.count()) + " ms");
    }
}

// The file itself stays. If it were removed, one process could lock the old file and another a new
// one of the same name, and both would hold the lock.
MachineLock::~MachineLock() {
    if (m_fd >= 0) close(m_fd); // closing releases the lock
}

bool thread_sleeps(pid_t tid) {
    // The state follows the command name, which is in parentheses and may hold anything.
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The last ")" is taken since the name may contain some: in "17 (a) b) S 1" it is at 8 and the
    // state at 10. A thread that is gone gives an empty text, so false.
    auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

ScopedEnv::ScopedEnv(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv(), which may invalidate the pointer from getenv(). A variable that
        // was absent is saved as nothing, so the destructor unsets it again.
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : m_saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

std::optional<std::string> missing_display() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no X display: run the tests through scripts/test";
    // A missing xdpyinfo ends up here as well, since run() then reports a status other than 0.
    if (run({"xdpyinfo"}).status != 0) return std::string("X display ") + display + " does not answer";
    return std::nullopt;
}

std::optional<std::string> missing_session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return "no session bus: run the tests through scripts/test";
    // GetId is answered by the bus daemon itself, so the probe depends on no other service.
    auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"});
    if (r.status != 0) return "session bus does not answer: " + r.err;
    return std::nullopt;
}

std::optional<std::string> missing_pulse() {
    auto r = run({"pactl", "info"});
    if (r.status != 0) return "no PulseAudio server: run the tests through scripts/test";
    return std::nullopt;
}

// The folder must exist before the daemon starts, which creates its socket there. The sound server
// is taken from the rig's environment because env() changes XDG_RUNTIME_DIR, where clients would
// otherwise look for pulse/native.
SessionBus::SessionBus(const std::filesystem::path& socket)
    : m_run(socket.parent_path()), m_address("unix:path=" + socket.string()) {
    std::filesystem::create_directories(m_run);
    std::filesystem::permissions(m_run, std::filesystem::perms::owner_all);
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) m_pulse = server;
    else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        m_pulse = "unix:" + (std::filesystem::path(run) / "pulse/native").string();
    // What the bus starts inherits its environment.
    m_daemon = Child::spawn({"dbus-daemon", "--config-file=" QUELTO_RIG_BUS_CONFIG, "--nofork", "--nopidfile",
                             "--address=" + m_address},
                            {{"XDG_RUNTIME_DIR", m_run.string()}, {"DBUS_SESSION_BUS_ADDRESS", m_address}});
    // A daemon that could not be started gives false at once, without polling. --nofork keeps the
    // daemon the very process that m_daemon kills and reaps.
    m_up = m_daemon && wait_until(
                           [&] {
                               return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                           "--object-path", "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.GetId"},
                                          {{"DBUS_SESSION_BUS_ADDRESS", m_address}})
                                          .status == 0;
                           },
                           std::chrono::seconds(30));
}

// With no sound server found, m_pulse is empty and PULSE_SERVER is unset for the program.
EnvChanges SessionBus::env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", m_address}, {"XDG_RUNTIME_DIR", m_run.string()}, {"PULSE_SERVER", m_pulse}};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelto-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the XXXXXX, so `pattern` holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the folder's permissions, and without them its entries could not
    // be removed. The `ec` forms keep a failure from throwing out of the destructor.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string utc_rfc3339(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Replaces what the file held. The stream closes on return, so a read_file() that follows sees the
// whole content.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

} // namespace testkit
