/*
 * Turns log records into text lines and appends them to a file that changes with the UTC day. At
 * start the filter is set first, then the file is opened and registered as a sink, and only then
 * are the first events logged, so they reach the file. Each record is formatted outside the file's
 * lock; the lock covers the day check, the switch and the write. Old files are pruned just before
 * a file is opened, both at start and at a day change.
 */
#include "core/logging.h"

#include "core/text.h"
#include "core/names.h"
#include "core/opener.h"
#include "core/paths.h"
#include "fsutil/fsutil.h"
#include "text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace quelto {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;

constexpr size_t max_log_files = 5;

// Append mode continues a file already begun that day, for example after a restart. Close-on-exec
// keeps the descriptor out of programs started from here, such as the opener.
int open_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

sys_days utc_day(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t);
}

std::string local_time_stamp(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    char buf[64];
    if (!localtime_r(&secs, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "<unknown time>";
    return fmt::format("{}.{:03}", buf, ms);
}

// Keeps a record on one line.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

// An empty value is written as a pair of quotes, so the field still shows one. Bytes above 0x7f
// count as plain, so UTF-8 text without blanks stays unquoted: a b becomes "a b", while é stays as
// it is.
void append_value(std::string& out, std::string_view value) {
    bool plain = !value.empty() && std::ranges::none_of(value, [](unsigned char c) {
        return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
    });
    if (plain) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    out += '"';
}

} // namespace

// Month and day are padded to two digits, so the names sort by date.
std::string log_file_name(sys_days day) {
    std::chrono::year_month_day ymd{day};
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", log_file_prefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       log_file_suffix);
}

void prune_log_files(const fs::path& dir) {
    struct Entry {
        fs::path path;
        statx_timestamp born;
    };
    std::vector<Entry> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(log_file_prefix) || !name.ends_with(log_file_suffix)) continue;
        struct statx st{};
        if (statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &st) != 0)
            continue;
        // Files on a file system that reports no creation time are skipped, and so are links and
        // folders; none of them is counted or deleted.
        if (!S_ISREG(st.stx_mode) || !(st.stx_mask & STATX_BTIME)) continue;
        files.push_back({it->path(), st.stx_btime});
    }
    // After a failed listing nothing is deleted, because the oldest files may not have been seen.
    if (ec) {
        std::fprintf(stderr, "Error reading the log directory/files: %s\n", ec.message().c_str());
        return;
    }
    if (files.size() < max_log_files) return;
    std::ranges::sort(files, [](const Entry& a, const Entry& b) {
        return std::tie(a.born.tv_sec, a.born.tv_nsec) < std::tie(b.born.tv_sec, b.born.tv_nsec);
    });
    // Leaves the four newest, with room for the file about to be opened. With seven files, i + 4 <
    // 7 holds for 0, 1 and 2, so the three oldest go.
    for (size_t i = 0; i + (max_log_files - 1) < files.size(); ++i) {
        if (::unlink(files[i].path.c_str()) != 0)
            std::fprintf(stderr, "Failed to remove old log file %s: %s\n", files[i].path.c_str(),
                         std::strerror(errno));
    }
}

std::shared_ptr<RollingLogFile> RollingLogFile::open(const fs::path& dir, Clock clock) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // This check decides, not the error from creating the folder.
    if (!fs::is_directory(dir, ec)) return nullptr;
    prune_log_files(dir);
    sys_days day = utc_day(clock());
    int fd = open_append(dir / log_file_name(day));
    if (fd < 0) return nullptr;
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<RollingLogFile>(new RollingLogFile(dir, std::move(clock), fd, day));
}

RollingLogFile::RollingLogFile(fs::path dir, Clock clock, int fd, sys_days day)
    : m_dir(std::move(dir)), m_clock(std::move(clock)), m_fd(fd), m_day(day) {}

RollingLogFile::~RollingLogFile() { ::close(m_fd); }

void RollingLogFile::write(std::string_view line) {
    std::lock_guard lock(m_mutex);
    sys_days today = utc_day(m_clock());
    // Only a later day switches files: when the clock is set back, lines keep going to the current
    // file.
    if (today > m_day) {
        // Tried once per day: a failure keeps the old file and is reported once.
        m_day = today;
        prune_log_files(m_dir);
        int fd = open_append(m_dir / log_file_name(today));
        if (fd < 0) {
            std::fprintf(stderr, "Couldn't create writer for logs: %s\n", std::strerror(errno));
        } else {
            ::close(m_fd);
            m_fd = fd;
        }
    }
    // A line that cannot be written is lost: there is nowhere left to report it.
    (void)fsutil::write_all(m_fd, line);
}

fs::path RollingLogFile::current_file() const {
    std::lock_guard lock(m_mutex);
    return m_dir / log_file_name(m_day);
}

std::string format_log_line(const qlog::Record& record) {
    std::string line = local_time_stamp(record.time);
    line += fmt::format(" {:>5} ", qlog::level_name(record.level));
    line += record.target;
    line += ": ";
    // Line breaks in the message become the two characters \n or \r; field values get the same
    // treatment in append_value.
    append_escaped(line, record.message);
    for (const auto& [name, value] : record.fields) {
        line += ' ';
        line += name;
        line += '=';
        append_value(line, value);
    }
    line += '\n';
    return line;
}

void apply_env_log_filter() {
    const char* value = detail::utf8_env(env_log_filter);
    if (value && qlog::try_set_filter(value)) return;
    qlog::set_filter(qlog::default_filter);
}

// The sink's lambda shares ownership of the file, so the file stays open as long as the sink
// exists. When the folder or file is not available, the events are still logged, and 0 is
// returned.
int start_logging(bool wayland_line) {
    apply_env_log_filter();
    int sink = 0;
    if (auto dir = log_dir()) {
        if (auto file = RollingLogFile::open(*dir))
            sink = qlog::add_sink([file](const qlog::Record& r) { file->write(format_log_line(r)); });
    }
    qlog::info(target_logging, msg_started,
               {{"version", app_version}, {"os", build_os}, {"arch", build_arch}});
    if (wayland_line) qlog::info(target_app, msg_wayland);
    return sink;
}

void open_log_dir() {
    auto dir = log_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    open_external(qtext::lossy_utf8(dir->native()));
}

} // namespace quelto
