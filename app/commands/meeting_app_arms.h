// The dispatcher's arms of the meeting-application commands: the installed applications the
// user may add, adding and removing one, and their icons. The listing and the icon lookup run
// on the blocking pool (desktop entries on disk); the settings lock is held only to copy the
// two lists and for one change, never across the scan or the save.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/settings.h"
#include "detect/meeting_apps.h"
#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

inline constexpr std::string_view text_add_not_available = "not available on this system yet";
inline constexpr std::string_view text_not_addable = "not an app that can be added";
inline constexpr std::string_view text_not_added = "not an app you added";

void app_meeting_candidates_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_meeting_app_add_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_meeting_app_remove_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_meeting_icons_arm(const Dispatcher& dispatcher, const shell::Call& call);

// The first installed candidate whose id equals `id` ignoring ASCII case. Blocking.
std::optional<detect::MeetingAppCandidate> find_addable_meeting_app(const std::vector<CustomApp>& custom,
                                                                     std::span<const std::string> recent,
                                                                     std::string_view own_id, std::string_view id);

// Icons of the first 64 ids of 1 to 199 bytes, through the process-wide cache. This platform
// has no icon source: every value is none.
std::unordered_map<std::string, std::optional<std::string>> lookup_meeting_app_icons(std::span<const std::string> ids);
// Whether the cache has recorded the id.
bool meeting_app_icon_cached(std::string_view id);

} // namespace quelto
