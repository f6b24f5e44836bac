// The program's 54 page commands, in byte order, and the access data built from them: the
// permission manifest (an allow and a deny identifier per command) and the command grants.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace resources {

inline constexpr std::array<std::string_view, 54> command_names = {
    "agent_skills_install", "agent_skills_list", "agent_skills_remove", "app_copy_text", "app_focus_on",
    "app_health_ack", "app_info", "app_meeting_app_add", "app_meeting_app_remove", "app_meeting_candidates",
    "app_meeting_icons", "app_note_ready", "app_note_taken", "app_open_backups", "app_open_focus_settings",
    "app_pending_notes", "app_recorder_close", "app_recorder_open", "app_recorder_pin", "app_recorder_pop_in",
    "app_screen_share_capture", "app_screen_share_permission", "app_set_agenda", "app_set_context",
    "app_set_degraded", "app_stage_aside", "app_stage_close", "app_stage_feed_start", "app_stage_feed_stop",
    "app_stage_open", "app_stage_screens", "app_stage_windows", "audio_devices", "audio_permissions",
    "audio_request_permission", "audio_room_available", "audio_room_unheard", "audio_room_volume",
    "audio_room_widen", "audio_start", "audio_stop", "desktop_settings_get", "desktop_settings_set",
    "dev_card_answer", "dev_deeplink", "dev_log", "dev_simulate", "dev_snapshot", "dev_state", "onboarding_done",
    "onboarding_open_settings", "onboarding_request", "onboarding_set", "onboarding_status"};

inline constexpr std::string_view app_manifest_key = "__app-acl__";
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view recorder_window = "recorder";

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions; // byte order
};

struct CommandAuthority {
    std::map<std::string, Manifest> manifests; // by namespace, byte order
    shell::CommandGrants grants;
    shell::CommandGrants denied; // empty
};

// "allow-" / "deny-" with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

CommandAuthority build_command_authority(std::string_view service_host);

// The host of the service whose https pages hold grants (build setting).
std::string_view service_host();

} // namespace resources
