// Names, texts and environment variables of the application core that leave the process
// (output, file names, log keys). One place, so that tests and code agree.
#pragma once

#include <string_view>

namespace quelto {

inline constexpr std::string_view app_version = QUELTO_VERSION;
inline constexpr std::string_view product_name = "Quelto";
inline constexpr std::string_view package_name = "quelto-desktop";
// Reverse-domain name of the service's web domain: names the per-user folders.
inline constexpr std::string_view app_identifier = "app.quelto.desktop";

#if defined(__x86_64__)
inline constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view build_arch = "aarch64";
#else
inline constexpr std::string_view build_arch = "unknown";
#endif
inline constexpr std::string_view build_os = "linux";

// Permission probe: the recording pipeline runs its own executable with this flag.
inline constexpr std::string_view probe_flag = "--quelto-permission-status";
inline constexpr std::string_view probe_output = "granted granted granted\n";

// Environment.
inline constexpr const char* env_log_filter = "QUELTO_LOG";
inline constexpr const char* env_keep_wayland = "QUELTO_WAYLAND";
inline constexpr const char* env_service_url = "QUELTO_URL";

// Files.
inline constexpr std::string_view log_dir_name = "quelto";
inline constexpr std::string_view log_file_prefix = "quelto";
inline constexpr std::string_view log_file_suffix = "log";
inline constexpr std::string_view panic_file_name = "panic.log";
inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view rejected_settings_suffix = ".bad";

// Log targets and messages.
inline constexpr std::string_view target_app = "quelto_desktop";
inline constexpr std::string_view target_logging = "quelto_desktop::logging";
inline constexpr std::string_view target_state = "quelto_desktop::state";
inline constexpr std::string_view target_os = "quelto_desktop::os";
inline constexpr std::string_view msg_started = "Quelto started";
inline constexpr std::string_view msg_wayland =
    "Wayland session: the window opens through XWayland, paced at the screen's refresh "
    "(QUELTO_WAYLAND=1 to keep Wayland)";
inline constexpr std::string_view msg_settings_not_saved = "could not save settings";
inline constexpr std::string_view msg_settings_leftover_removed = "removed the temporary file of an interrupted save";
inline constexpr std::string_view msg_settings_rejected =
    "settings file unreadable; kept as settings.json.bad, using defaults";
inline constexpr std::string_view msg_could_not_open = "could not open";

} // namespace quelto
