// Backup folders of recordings under "<app data>/recordings": retention pruning at each
// start and the creation of the new recording's folder. Called on the recording start's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace quelto_audio {

// "backup_days" as a period: at most 90 days, 0 counting as one day.
std::chrono::seconds retention_period(std::uint32_t backup_days);

// "<app data>/recordings".
std::filesystem::path backups_root(const std::filesystem::path& app_data_dir);

// Removes sub-folders (and symbolic links to folders, as links) of `root` whose own
// modification time is older than the retention period at `now`. Plain files, entries
// dated in the future and entries that cannot be read stay; failures are skipped.
void prune_backup_folders(const std::filesystem::path& root, std::uint32_t backup_days,
                          std::chrono::system_clock::time_point now);
void prune_backup_folders(const std::filesystem::path& root, std::uint32_t backup_days);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// Creates "<root>/<secs>" with any missing parents. The folder is created exclusively: when
// another recording already has that name, "<secs>-2", "<secs>-3", … is taken instead, so
// two recordings never share a folder. The error is "creating <path>"; the operating
// system's error goes to the log.
std::variant<std::filesystem::path, std::string> create_backup_dir(
    const std::filesystem::path& root, std::uint64_t secs);

} // namespace quelto_audio
