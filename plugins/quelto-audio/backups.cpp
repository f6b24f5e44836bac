#include "quelto_audio/backups.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace quelto_audio {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr std::uint32_t max_backup_days = 90;
constexpr std::chrono::seconds one_day{86400};
// Past this many same-second folders something else is wrong; give up instead of looping.
constexpr int max_same_second_folders = 1000;

// Whether the entry at `path` is older than `retention` at `now`, by its own (not followed)
// modification time. Unreadable metadata and future times count as not old.
bool is_old(const fs::path& path, std::chrono::seconds retention,
            std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const std::int64_t now_ns =
        std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t now_s = now_ns / 1'000'000'000;
    const std::int64_t m_s = st.st_mtim.tv_sec;
    if (m_s > now_s + 1) return false; // in the future
    const std::int64_t retention_s = retention.count();
    if (m_s < now_s - retention_s - 2) return true; // far older; avoids overflow below
    const std::int64_t m_ns = m_s * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (m_ns > now_ns) return false;
    return now_ns - m_ns > retention_s * 1'000'000'000;
}

} // namespace

std::chrono::seconds retention_period(std::uint32_t backup_days) {
    const std::uint32_t days = std::clamp<std::uint32_t>(backup_days, 1, max_backup_days);
    return one_day * days;
}

fs::path backups_root(const fs::path& app_data_dir) {
    return app_data_dir / backups_folder_name;
}

void prune_backup_folders(const fs::path& root, std::uint32_t backup_days,
                          std::chrono::system_clock::time_point now) {
    const auto retention = retention_period(backup_days);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return; // no folder yet, or unreadable: nothing to prune
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!is_old(path, retention, now)) continue;
        std::error_code kind_ec;
        if (!fs::is_directory(path, kind_ec)) continue; // plain files always stay
        std::error_code rm_ec;
        if (fs::is_symlink(fs::symlink_status(path, kind_ec))) {
            fs::remove(path, rm_ec); // the link only; its target stays
        } else {
            fs::remove_all(path, rm_ec);
        }
    }
}

void prune_backup_folders(const fs::path& root, std::uint32_t backup_days) {
    prune_backup_folders(root, backup_days, std::chrono::system_clock::now());
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

std::variant<fs::path, std::string> create_backup_dir(const fs::path& root, std::uint64_t secs) {
    const std::string base = std::to_string(secs);
    fs::path dir = root / base;
    auto fail = [&dir](int err) -> std::variant<fs::path, std::string> {
        qlog::error(log_target, msg_backup_folder_failed,
                    {{"path", dir.string()}, {"error", std::strerror(err)}});
        return "creating " + dir.string();
    };

    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(ec.value());
    for (int n = 1; n <= max_same_second_folders; ++n) {
        if (n > 1) dir = root / (base + "-" + std::to_string(n));
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
}

} // namespace quelto_audio
