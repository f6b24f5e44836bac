/*
 * Turns the command list into access data in two independent passes. The first writes an allow and
 * a deny permission per command into one manifest; the second decides which window may call which
 * command and records that as grants for local pages and for the service's https pages. The deny
 * permissions do not feed the grants, and the separate denied table stays empty.
 */
#include "resources/commands.h"

#include <algorithm>

#ifndef QUELTO_SERVICE_HOST
#error "QUELTO_SERVICE_HOST must be set by the build"
#endif

namespace resources {

namespace {
constexpr std::array<std::string_view, 2> recorder_commands = {"app_recorder_pin", "app_recorder_pop_in"};
constexpr std::array<std::string_view, 2> main_shell_commands = {"plugin:notification|is_permission_granted",
                                                                 "plugin:window|internal_toggle_maximize"};
constexpr std::array<std::string_view, 5> shared_shell_commands = {
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:window|start_dragging"};

bool is_dev(std::string_view name) { return name.starts_with("dev_"); }
} // namespace

// Only the command part is rewritten: "deny-" with "app_info" gives "deny-app-info".
std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

std::string_view service_host() { return QUELTO_SERVICE_HOST; }

CommandAuthority build_command_authority(std::string_view host) {
    CommandAuthority authority;
    Manifest app;
    for (auto name : command_names)
        app.permissions.emplace(permission_identifier("allow-", name),
                                Permission{permission_identifier("allow-", name), {std::string(name)}, {}});
    for (auto name : command_names)
        app.permissions.emplace(permission_identifier("deny-", name),
                                Permission{permission_identifier("deny-", name), {}, {std::string(name)}});
    authority.manifests.emplace(app_manifest_key, std::move(app));

    const std::string origin_pattern = "https://" + std::string(host) + "/*";
    // Covers subdomains such as app.quelto.app; the dot before the host keeps a name that merely
    // ends in the same letters from matching. The bare host needs the pattern above.
    const std::string subdomain_pattern = "https://*." + std::string(host) + "/*";
    std::vector<std::pair<std::string, std::vector<std::string_view>>> keys;
    for (auto name : command_names) {
        // Development commands keep their manifest permissions but get no grant, so 48 of the 54
        // commands go on from here.
        if (is_dev(name)) continue;
        bool recorder = std::find(recorder_commands.begin(), recorder_commands.end(), name) != recorder_commands.end();
        // A program command belongs to exactly one window: the two recorder commands to the
        // recorder, the other 46 to the main window.
        keys.push_back({std::string(name), {recorder ? recorder_window : main_window}});
    }
    for (auto name : main_shell_commands) keys.push_back({std::string(name), {main_window}});
    for (auto name : shared_shell_commands) keys.push_back({std::string(name), {main_window, recorder_window}});
    std::sort(keys.begin(), keys.end());
    for (const auto& [key, windows] : keys) {
        // Three grants per key and window: a shared shell command, held by two windows, ends up
        // with six.
        for (auto window : windows) {
            using Origin = shell::GrantEntry::Origin;
            authority.grants.allow(key, {std::string(window), Origin::local, {}});
            authority.grants.allow(key, {std::string(window), Origin::remote, origin_pattern});
            authority.grants.allow(key, {std::string(window), Origin::remote, subdomain_pattern});
        }
    }
    return authority;
}

} // namespace resources
