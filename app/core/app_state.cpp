#include "core/app_state.h"

#include "log/log.h"
#include "core/names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quelto {
namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// An error text, or nothing on success.
std::optional<std::string> write_file_atomically(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += ".tmp";
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0) return std::strerror(errno);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return std::optional<std::string>(std::strerror(err));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(out.fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(out.fd) != 0) return fail(errno);
    if (::close(std::exchange(out.fd, -1)) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with the folder.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd >= 0) ::fsync(dir_fd.fd);
    return std::nullopt;
}

// Keeps the refused file for the user before the first save replaces it.
void keep_rejected(const fs::path& path) {
    fs::path bad = path;
    bad += rejected_settings_suffix;
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    fs::path tmp = bad;
    tmp += ".tmp";
    fs::copy_file(path, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, bad, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return;
    }
    qlog::warn(target_state, msg_settings_rejected, {{"file", bad.string()}});
}

} // namespace

bool is_recording(AppState& state) { return state.recording_slot.lock()->get() != nullptr; }

void load_settings(AppState& state, const fs::path& path) {
    LoadedSettings loaded = read_settings_file(path);
    state.settings_state.set(std::move(loaded.settings));
    state.settings_path.set(path);
    std::lock_guard save(state.save_lock);
    state.keep_rejected_file = loaded.rejected;
}

bool save_settings(AppState& state) {
    std::lock_guard save(state.save_lock);
    auto path = state.settings_path.copy();
    if (!path) return true;
    std::string text = serialize_settings(*state.settings_state.lock());
    // A symlinked settings file (kept with dotfiles) stays a symlink: the target is replaced.
    std::error_code ec;
    fs::path target = *path;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (state.keep_rejected_file) {
        keep_rejected(target);
        state.keep_rejected_file = false;
    }
    if (auto error = write_file_atomically(target, text)) {
        qlog::warn(target_state, msg_settings_not_saved, {{"error", *error}});
        return false;
    }
    return true;
}

} // namespace quelto
