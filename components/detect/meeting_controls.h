// What only a running call shows in an accessibility tree: leave and hang-up buttons, in-call
// controls, a Zoom meeting window, the channel line of a Slack huddle; and the windows of a
// native meeting application that show one. Phrases are English and compared exactly after
// trimming and ASCII lower-casing. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detect/ax_node.h"
#include "detect/meeting_platform.h"

namespace detect {

// One window as the inspection took it: its walked nodes, its accessible name, and whether the
// walk stayed within its limits.
struct WindowSnapshot {
    std::vector<AtspiNode> nodes;
    std::optional<std::string> title;
    bool complete = true;
};

// An "AXWindow" whose lower-cased name contains "zoom meeting" or, trimmed, is "meeting".
bool is_meeting_window(const AxNode& node);
// A visible, usable leave control of the platform.
bool is_leave_button(MeetingPlatform platform, const AxNode& node);
// is_leave_button, widened for Teams to a bare "leave".
bool is_leave_control(MeetingPlatform platform, const AxNode& node);
// A usable in-call control of the platform (mute, camera, leave...); visibility not required.
bool is_call_control(MeetingPlatform platform, const AxNode& node);

struct HuddleChannel {
    std::string label;   // the label as the node holds it
    std::string channel; // the channel named in it
};
// The current huddle's channel, present only when the nodes also show a "leave huddle" control.
std::optional<HuddleChannel> slack_huddle_channel(std::span<const AxNode> nodes);

// A copy of each entry's node, in order.
std::vector<AxNode> snapshot_ax_nodes(std::span<const AtspiNode> entries);

// Whether the nodes of one complete window show an active call of the platform.
bool shows_active_call(MeetingPlatform platform, std::span<const AxNode> nodes);

struct NativeMeetingWindow {
    std::vector<AxNode> nodes;
    std::optional<std::string> title;
    std::vector<AtspiNode> snapshot_nodes;
};
// Every complete window that shows an active call of the platform, in order; consumes the list.
std::vector<NativeMeetingWindow> native_meeting_windows(std::vector<WindowSnapshot> snapshots,
                                                        MeetingPlatform platform);

} // namespace detect
