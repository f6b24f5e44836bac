// One vocabulary for applications as detection meets them (a microphone user's executable or
// name, a desktop-entry id, a path, an accessibility name): the table of known native meeting
// applications and browsers keyed by canonical ids, the normalisation of Linux-style names to
// those ids, matching keys and meeting platforms. Pure functions over constant tables; any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "detect/meeting_platform.h"

namespace detect {

struct KnownApp {
    std::string_view id; // canonical id, compared byte for byte
    bool is_browser;
};

// The 39 known applications: the ten native meeting applications first, then the browsers.
std::span<const KnownApp> known_apps();

// The canonical id of a raw application name ("/usr/bin/zoom", "Zoom.exe",
// "google-chrome.desktop"), or the trimmed name itself when it is no known alias.
std::string normalize_app_id(std::string_view id);

// The first known application whose id equals the argument or its normalised form.
const KnownApp* find_known_app(std::string_view id);

// The key two ids share when they name the same known application: "zoom", "teams",
// "slack", "discord" or "webex" for native applications, the canonical id for browsers.
std::optional<std::string_view> app_display_name(std::string_view id);

// The platform of a native meeting application; Web for everything else.
MeetingPlatform app_meeting_platform(std::string_view id);

} // namespace detect
