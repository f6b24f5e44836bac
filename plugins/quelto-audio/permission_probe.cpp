/*
 * Runs an executable as a child process, collects its standard output and turns exactly three
 * words into permission states. One loop watches both output pipes and the child's exit against a
 * single deadline. The child stays unreaped until that loop is done, because its pid also names
 * the process group to kill on a timeout. A failure on the way gives a default-built result, which
 * reads as granted throughout.
 */
#include "quelto_audio/permission_probe.h"

#include "text/utf8.h"
#include "text/white_space.h"
#include "quelto_audio/recording_strings.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace quelto_audio {
namespace {

using Clock = std::chrono::steady_clock;

// More output than this is no answer of the probe; the rest is read and dropped.
constexpr std::size_t max_output = 64 * 1024;

// Sole owner of a descriptor. A move leaves -1 behind, so that just one object closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the process. The copies
    // that dup2 makes in the child lack the flag, so its output streams survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

PermissionState state_of(std::u32string_view word) {
    if (word == U"granted") return PermissionState::granted;
    if (word == U"denied") return PermissionState::denied;
    if (word == U"not_asked") return PermissionState::not_asked;
    return PermissionState::unknown;
}

PermissionStates parse_output(std::string_view out) {
    const auto words = qtext::split_white_space(qtext::lossy_code_points(out));
    // A wrong word count rejects the whole answer, while a strange word spoils its own place only:
    // "granted denied maybe" gives granted, denied, unknown.
    if (words.size() != 3) return {};
    return {state_of(words[0]), state_of(words[1]), state_of(words[2])};
}

// Ties both spawn objects to a scope, so the early returns release them too.
struct SpawnAttrs {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttrs() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Whether the child has exited, without reaping it: until it is reaped its pid, and so its
// process group id, cannot be reused, which keeps the group kill below safe.
bool has_exited(pid_t pid) {
    // Zeroed because waitid with WNOHANG can succeed without an exit to report; si_pid then stays
    // 0 and does not match.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // An error counts as exited, so the caller goes on to reap, where the failure shows, and does
    // not wait for the deadline.
    return r < 0 || info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void kill_and_reap(pid_t pid) {
    // The child leads its own process group, so anything it started goes too.
    ::kill(-pid, SIGKILL);
    // Waits for the killed child, so no zombie is left.
    reap(pid);
}

} // namespace

std::string_view permission_word(PermissionState state) {
    switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::not_asked: return "not_asked";
    case PermissionState::unknown: return "unknown";
    }
    return "unknown";
}

PermissionStates read_permission_status() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return read_permission_status(self);
}

PermissionStates read_permission_status(const std::filesystem::path& executable,
                                        std::chrono::milliseconds limit) {
    // Taken before the pipes and the spawn, so their time counts against the limit.
    const auto deadline = Clock::now() + limit;
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    if (!out_pipe || !err_pipe) return {};

    SpawnAttrs spawn;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    // Group 0 makes the child leader of a new group whose id is its pid, which the group kill
    // relies on. A blocked signal mask or an ignored SIGPIPE would otherwise be inherited through
    // the exec.
    posix_spawnattr_setflags(&spawn.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setsigmask(&spawn.attr, &no_signals);
    posix_spawnattr_setsigdefault(&spawn.attr, &default_signals);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out_pipe->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err_pipe->write.get(), STDERR_FILENO);

    std::string path = executable.string();
    std::string arg(permission_probe_argument);
    std::array<char*, 3> argv{path.data(), arg.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ) != 0)
        return {};
    // The parent must drop its write ends, or the read ends would never report end of file and the
    // loop would run to the deadline.
    out_pipe->write.reset();
    err_pipe->write.reset();

    std::string out;
    std::array<pollfd, 2> fds{pollfd{out_pipe->read.get(), POLLIN, 0},
                              pollfd{err_pipe->read.get(), POLLIN, 0}};
    bool exited = false;
    std::array<char, 4096> buf;
    for (;;) {
        if (!exited) exited = has_exited(pid);
        const bool pipes_open = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (exited && !pipes_open) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            kill_and_reap(pid);
            return {};
        }
        // Wake now and then to notice an exit while a grandchild keeps the pipes open.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (wait > std::chrono::milliseconds(20)) wait = std::chrono::milliseconds(20);
        // The cast rounds down, so with 0.4 ms left the count is 0 and poll would spin; adding one
        // keeps the timeout between 1 and 21 ms.
        const int timeout = static_cast<int>(wait.count()) + 1;
        // Both outputs have ended but the child still runs, so this is a plain sleep before the
        // next exit check.
        if (!pipes_open) {
            ::poll(nullptr, 0, timeout);
            continue;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            kill_and_reap(pid);
            return {};
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                // The limit is tested before the append, so the text can pass 64 KiB by less than
                // one buffer. Reading goes on past it, as a full pipe would block the child.
                if (i == 0 && out.size() < max_output)
                    out.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor, so this switches the pipe off;
                // the Fd still closes it.
                fds[i].fd = -1; // end of output; standard error is only drained
            }
        }
    }

    const int status = reap(pid);
    // Output counts only after a normal exit with code 0; a child ended by a signal gives the
    // default result.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return parse_output(out);
}

} // namespace quelto_audio
