// File and folder helpers shared by the desktop pieces. Any thread; blocking file calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::detail {

// HOME when set and not empty, else the user's entry in the user database.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> data_home();

// Creates the folder when missing, then replaces `path` with `content` atomically (the old file
// or the new one whole, also after a crash; an existing file keeps its mode, a new one gets
// 0644). Gives the failure text, or nothing on success.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view content);

// Runs a program found on PATH and waits for it, at most `timeout` (then it is killed).
// Gives the failure text (not started, killed, non-zero status with its error output), or
// nothing when it exited with status 0.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

} // namespace desktop::detail
