// The result row of a meeting inspection, one per running process of a catalogued meeting
// application or browser, and the one place that builds it (deriving platform, kind, whether
// a call runs and whether someone presents). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/ax_node.h"
#include "detect/meeting_controls.h"
#include "detect/meeting_platform.h"

namespace detect {

enum class MeetingAppKind : std::uint8_t { native = 0, browser = 1, other = 2 };

// The row's outcome texts.
namespace notes {
inline constexpr std::string_view bus_unavailable = "AT-SPI accessibility bus is not available";
inline constexpr std::string_view app_not_matched = "could not match the meeting app on the AT-SPI bus";
inline constexpr std::string_view no_inspection_path = "app bundle has no validated meeting inspection path";
inline constexpr std::string_view native_none =
    "native app exposed no evidence-backed meeting window; inspection is scoped to none";
inline constexpr std::string_view native_multiple =
    "native app exposed multiple meeting windows; inspection is scoped to none";
inline constexpr std::string_view browser_none =
    "browser inspection found no uniquely scoped meeting window and web area";
inline constexpr std::string_view browser_ambiguous =
    "browser meeting window scope was ambiguous; inspection is scoped to none";
inline constexpr std::string_view slack_none = "Slack is running without a uniquely validated active Huddle";
inline constexpr std::string_view browser_no_web_area =
    "a meeting-like browser window had no AT-SPI web area; browser capture was excluded";
// Beside the outcome: a browser window's page had no name yet, was still loading, or showed
// controls not yet placed on screen (Firefox fills its tree only once a reader asks).
inline constexpr std::string_view browser_unfinished = "browser page was not filled in yet";
std::string slack_multiple(std::size_t huddles);
std::string snapshot_incomplete();
} // namespace notes

struct MeetingWindow {
    std::string app_id;
    std::string process_name;
    std::vector<std::string> notes;
    std::optional<std::string> title;
    std::uint32_t pid = 0;
    bool is_meeting = false;
    bool inspected = false;
    bool presenting = false;
    MeetingAppKind app_kind = MeetingAppKind::native;
    MeetingPlatform platform = MeetingPlatform::Web;

    friend bool operator==(const MeetingWindow&, const MeetingWindow&) = default;
};

// A platform hint of 7 asks the builder to derive the platform from the application.
inline constexpr std::uint8_t derive_platform = 7;

MeetingWindow build_meeting_window(std::string app_id, std::string process_name, std::uint32_t pid, bool inspected,
                                   std::optional<std::string> title, std::vector<AxNode> nodes,
                                   std::uint8_t platform_hint, std::vector<std::string> notes);

inline MeetingWindow clone_meeting_window(const MeetingWindow& row) { return row; }

// Whether a label says that somebody is presenting or sharing a screen.
bool match_screen_share_text(std::string_view text);

struct HuddleWindow {
    HuddleChannel huddle;
    std::vector<AtspiNode> snapshot_nodes;
};
// The huddles found in the complete snapshots, in order; consumes the list.
std::vector<HuddleWindow> find_huddle_windows(std::vector<WindowSnapshot> snapshots);

} // namespace detect
