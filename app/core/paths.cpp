/*
 * Resolves per-user directories as optional paths, where an empty result means that no base
 * directory could be found. Each folder function asks for one base and appends a fixed name, so a
 * missing base passes straight up to the caller. With XDG_CONFIG_HOME unset and HOME=/home/a, the
 * config base is /home/a/.config. Nothing is cached, so each call sees the current environment.
 */
#include "core/paths.h"

#include "core/names.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace quelto {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_dir(const char* name, const char* fallback) {
    if (auto dir = absolute_env(name)) return dir;
    if (auto home = home_dir()) return *home / fallback;
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit, and then 16384 bytes are used. The strings of the
    // entry live in this buffer, so it must outlast the last use of pw_dir.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives return code 0 and a null result, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> state_home() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> log_dir() {
    auto base = state_home();
    if (!base) return std::nullopt;
    return *base / log_dir_name;
}

std::optional<std::filesystem::path> app_config_dir() {
    auto base = config_home();
    if (!base) return std::nullopt;
    return *base / app_identifier;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto base = data_home();
    if (!base) return std::nullopt;
    return *base / app_identifier;
}

std::optional<std::filesystem::path> settings_file_path() {
    auto dir = app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / settings_file_name;
}

} // namespace quelto
