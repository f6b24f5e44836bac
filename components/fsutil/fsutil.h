// File writing shared by every module. Any thread; blocking file calls. Failures come back as
// the OS error (message() is its text); an empty code means success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace fsutil {

// Writes all of `bytes` to `fd`, going on after short writes and interruptions. Allocates
// nothing, so a panic report may use it.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes);

// Replaces the file at `path` with `content` so that readers, and the disk after a crash or a
// power cut, see the old file or the new one whole, never a part or an empty file: the text
// goes to "<path>.tmp" in the same folder, is flushed to disk, renamed over `path`, and the
// folder is flushed so that the rename is on disk too.
// - An existing file keeps its permission bits; a new one gets `new_file_mode` less the umask.
// - A symlink at `path` stays a symlink: the file it points to is replaced (a dangling one is
//   replaced by the file).
// - The folder must exist. On failure `path` is untouched and no temporary file stays.
// Writes in this process run one at a time, so the temporary name can stay fixed.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                    mode_t new_file_mode = 0644);

// What a replacing write does with a symlink at its path.
enum class Links : std::uint8_t {
    follow,          // the file it leads to is replaced; a dangling link is replaced by the file
    follow_existing, // the file it leads to is replaced; a dangling link fails (no such file)
    replace,         // the link itself is replaced by the file
};

struct ReplaceOptions {
    mode_t new_file_mode = 0644;
    Links links = Links::follow;
    // The temporary's file name, made from the replaced file's path; nullptr: "<name>.tmp".
    std::string (*temporary_name)(const std::filesystem::path& replaced) = nullptr;
    // Flush the file and its folder to disk (a crash then leaves the old file or the new one);
    // without, only the rename's atomicity holds, and the write costs no disk wait.
    bool flush = true;
    // Called with the replaced file's path once the temporary holds the content, just before the
    // rename; false drops the temporary and the write fails with operation_canceled.
    std::function<bool(const std::filesystem::path& replaced)> before_rename;
};

// write_file_atomically with every choice spelt out.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                    const ReplaceOptions& options);

// Removes the temporary file that a write_file_atomically of `path` killed before its rename
// left behind (beside the file a symlink at `path` leads to); gives its path when there was one.
std::optional<std::filesystem::path> remove_leftover_temporary(const std::filesystem::path& path);

// "<what> <path>: <OS error text>", the form of every file failure shown to the user.
std::string failure_text(std::string_view what, const std::filesystem::path& path, std::error_code error);

} // namespace fsutil
