// The application context: the constant record the shell is built from (identity,
// version, plugin configuration, package information, default icon, built-in files).
// Built once per process by `build_app_context`; immutable afterwards and readable from
// any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/assets.h"
#include "resources/commands.h"

namespace resources {

inline constexpr std::string_view product_name = "Quelto";
inline constexpr std::string_view product_version = "0.7.5";
inline constexpr std::string_view app_identifier = "app.quelto.desktop";
inline constexpr std::string_view package_name = "quelto-desktop";
inline constexpr std::string_view package_description =
    "Quelto desktop: records meetings from this machine, no bot in the call";
inline constexpr std::string_view deep_link_scheme = "quelto";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // empty: no pre-release part
    std::string build; // empty: no build metadata
    bool operator==(const SemVer&) const = default;
};
// Nothing when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct DiskImageLayout {
    int width = 660, height = 400;
    int app_x = 180, app_y = 170;
    int folder_x = 480, folder_y = 170;
};

// Packaging values of other platforms; the Linux program never reads them.
struct OtherPlatformBundle {
    std::string macos_minimum = "10.13";
    DiskImageLayout disk_image;
    std::string ios_minimum = "15.0";
    std::string bundle_version = "1";
    int android_min_sdk = 24;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;               // compiled in from this folder
    std::optional<std::string> csp;          // none
    bool freeze_prototype = false;
    bool isolation = false;                  // pages talk to the shell directly
    std::vector<std::string> bundle_icons;
    OtherPlatformBundle other_platforms;
    nlohmann::ordered_json plugins;          // "deep-link", then "updater"
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    const EmbeddedAssets* assets = nullptr;
    const std::uint8_t* default_icon_rgba = nullptr; // 32 x 32 RGBA, read-only data
    PackageInfo package;
    CommandAuthority authority;
    bool check_app_commands = true; // the program's own commands go through the grant check
    std::vector<std::string_view> page_scripts; // added to every web view, in order
};

// The updater's public key (build setting).
std::string_view updater_public_key();

// Assembles the context. Panics on a broken constant (the version text).
AppContext build_app_context(const EmbeddedAssets& assets);

// Builds the context on a thread with an 8 MiB stack and waits for it; rethrows its failure.
AppContext build_app_context_on_context_thread();

} // namespace resources
