// Log output of the program: the process-wide sink that writes each event as one line to a
// daily rolling file in the log folder (nothing goes to the terminal), the filter from
// QUELTO_LOG, and the first events.
//
// RollingLogFile may be written from any thread; it keeps one open file and switches to the
// next UTC day's file on the first write at or after 00:00 UTC, under its own lock.
#pragma once

#include "log/log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quelto {

// "quelto.2026-01-31.log" for that UTC day.
std::string log_file_name(std::chrono::sys_days day);

// Keeps at most five log files: when five or more files named "quelto…log" with a known
// creation time exist, deletes the oldest until four remain. Problems go to standard error.
void prune_log_files(const std::filesystem::path& dir);

class RollingLogFile {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Creates the folder when missing, prunes old files and opens today's file for
    // appending; nothing when that fails.
    static std::shared_ptr<RollingLogFile> open(const std::filesystem::path& dir,
                                                Clock clock = &std::chrono::system_clock::now);
    ~RollingLogFile();
    RollingLogFile(const RollingLogFile&) = delete;
    RollingLogFile& operator=(const RollingLogFile&) = delete;

    // Appends one line (the caller supplies the newline).
    void write(std::string_view line);
    std::filesystem::path current_file() const;

private:
    RollingLogFile(std::filesystem::path dir, Clock clock, int fd, std::chrono::sys_days day);

    const std::filesystem::path m_dir;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    int m_fd;
    std::chrono::sys_days m_day;
};

// One line of the log file: local time with milliseconds, level, target, message, then the
// fields as name=value (values quoted when they hold blanks or special characters).
std::string format_log_line(const qlog::Record& record);

// QUELTO_LOG when it is set, valid UTF-8 and every directive parses; else the default filter.
void apply_env_log_filter();

// Filter, file sink and the first event ("Quelto started", then the Wayland line when the
// display back-end was forced). Returns the sink's id, or 0 when there is no file output.
int start_logging(bool wayland_line);

// Opens the log folder in the desktop's file manager (creating it first).
void open_log_dir();

} // namespace quelto
