#include "fsutil/fsutil.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fsutil {
namespace {

namespace fs = std::filesystem;

std::error_code os_error(int err) { return {err, std::generic_category()}; }

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    // Some file systems report a failed delayed write only here.
    std::error_code close() { return ::close(std::exchange(m_fd, -1)) == 0 ? std::error_code{} : os_error(errno); }

private:
    int m_fd;
};

// The file a write of `path` replaces: for a symlink that is followed, the file it leads to.
std::optional<fs::path> replaced_path(const fs::path& path, Links links) {
    std::error_code ec;
    if (links == Links::replace || !fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::canonical(path, ec);
    if (!ec) return target;
    return links == Links::follow ? std::optional(path) : std::nullopt;
}

fs::path temporary_of(const fs::path& target, const ReplaceOptions& options) {
    if (options.temporary_name) return target.parent_path() / options.temporary_name(target);
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

// Two writers of one file would share its fixed temporary name.
std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

} // namespace

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) return make_error_code(std::errc::io_error); // no progress: do not spin
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code write_file_atomically(const fs::path& path, std::string_view content, mode_t new_file_mode) {
    ReplaceOptions options;
    options.new_file_mode = new_file_mode;
    return write_file_atomically(path, content, options);
}

std::error_code write_file_atomically(const fs::path& path, std::string_view content, const ReplaceOptions& options) {
    std::lock_guard lock(write_lock());
    const auto replaced = replaced_path(path, options.links);
    if (!replaced) return os_error(ENOENT);
    const fs::path& target = *replaced;
    const fs::path tmp = temporary_of(target, options);

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return os_error(errno);
    // A leftover of a crash may carry any mode or be a link: it goes, and O_EXCL makes a fresh
    // file that follows no link. An existing file's copy stays private until it has its bits.
    ::unlink(tmp.c_str());
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : options.new_file_mode));
    if (out.get() < 0) return os_error(errno);
    auto fail = [&](std::error_code error) {
        ::unlink(tmp.c_str());
        return error;
    };
    if (exists && ::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(os_error(errno));
    if (auto error = write_all(out.get(), content)) return fail(error);
    // The data is on disk before the name points at it, so a crash cannot leave an empty file.
    if (options.flush && ::fsync(out.get()) != 0) return fail(os_error(errno));
    if (auto error = out.close()) return fail(error);
    if (options.before_rename && !options.before_rename(target))
        return fail(make_error_code(std::errc::operation_canceled));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    // Puts the rename on disk. Best effort: the new file is in place already, and a folder that
    // cannot be flushed (some network and FUSE file systems refuse) must not turn a finished
    // write into a reported failure.
    if (!options.flush) return {};
    const fs::path folder = target.parent_path();
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

std::optional<fs::path> remove_leftover_temporary(const fs::path& path) {
    std::lock_guard lock(write_lock());
    fs::path tmp = temporary_of(*replaced_path(path, Links::follow), {});
    if (::unlink(tmp.c_str()) != 0) return std::nullopt;
    return tmp;
}

std::string failure_text(std::string_view what, const fs::path& path, std::error_code error) {
    std::string text(what);
    text += " ";
    text += path.string();
    text += ": ";
    text += error.message();
    return text;
}

} // namespace fsutil
