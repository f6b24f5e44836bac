// Per-user folders after the XDG base-directory rules: an XDG_* variable counts only when it
// holds an absolute path; the home folder is HOME when set and not empty, else the user's
// entry in the user database. Pure apart from reading the environment; no folder is created.
#pragma once

#include <filesystem>
#include <optional>

namespace quelto {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> config_home(); // XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> data_home();   // XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> state_home();  // XDG_STATE_HOME, else ~/.local/state

// The log folder ("quelto" in the state home): daily log files and panic.log.
std::optional<std::filesystem::path> log_dir();
// The application's own folders, named by the application identifier.
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_data_dir();
// Where settings.json lives.
std::optional<std::filesystem::path> settings_file_path();

} // namespace quelto
