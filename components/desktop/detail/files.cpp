/*
 * Finds the user's folders, writes files and runs external tools for the desktop code, reporting
 * trouble as text instead of throwing it on. In run_tool the calling thread collects the child's
 * output while a watchdog thread enforces the time limit; the two share a flag pair under one
 * mutex.
 */
#include "desktop/detail/files.h"

#include "fsutil/fsutil.h"
#include "runtime/thread.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <gio/gio.h>

namespace desktop::detail {
namespace {

namespace fs = std::filesystem;

template <class T>
struct GDeleter {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

} // namespace

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves found null.
    // The strings in the entry point into buffer, so the path is copied before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<fs::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::optional<std::string> write_file(const fs::path& path, std::string_view content) {
    fs::path folder = path.parent_path();
    // A bare file name has no parent folder, so there is nothing to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fsutil::failure_text("could not create the folder", folder, ec);
    }
    if (auto error = fsutil::write_file_atomically(path, content, 0644))
        return fsutil::failure_text("could not write", path, error);
    return std::nullopt;
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    std::vector<const gchar*> args;
    // The array borrows the strings of argv and must end in a null pointer. argv needs at least
    // the program name, since front() is read below.
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    const std::string& name = argv.front();

    GError* error = nullptr;
    GPtr<GSubprocess> child(g_subprocess_newv(
        args.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error));
    if (!child) {
        std::string text = "could not run " + name + ": " + error->message;
        g_error_free(error);
        return text;
    }

    // A hung tool must not hold up the caller: a watchdog kills it after the timeout.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool killed = false;
    // The lambda refers to locals of this function, so the thread has to be joined before they go
    // out of scope.
    std::jthread watchdog = qrt::spawn_named("desktop-tool-watchdog", [&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, timeout, [&] { return done; })) {
            killed = true;
            g_subprocess_force_exit(child.get());
        }
    });
    gchar* err_text = nullptr;
    gboolean ok = g_subprocess_communicate_utf8(child.get(), nullptr, nullptr, nullptr, &err_text, &error);
    {
        // Setting done under the mutex keeps the watchdog from missing it between testing the flag
        // and going to sleep.
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    // After the join, killed can be read without the lock.
    watchdog.join();

    std::unique_ptr<gchar, decltype(&g_free)> err_owner(err_text, &g_free);
    if (!ok) {
        std::string text = "could not run " + name + ": " + error->message;
        g_error_free(error);
        return text;
    }
    // This comes before the exit checks because a forced exit would otherwise be reported as an
    // end by signal.
    if (killed) return name + " did not finish within " + std::to_string(timeout.count()) + " ms";
    if (g_subprocess_get_if_exited(child.get()) && g_subprocess_get_exit_status(child.get()) == 0)
        return std::nullopt;
    std::string text = name;
    if (g_subprocess_get_if_exited(child.get()))
        text += " failed with status " + std::to_string(g_subprocess_get_exit_status(child.get()));
    else
        text += " was ended by signal " + std::to_string(g_subprocess_get_term_sig(child.get()));
    std::string_view detail = err_text ? err_text : "";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.remove_suffix(1);
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

} // namespace desktop::detail
