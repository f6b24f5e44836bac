// Which single window of a matched application a meeting row is based on, and with which
// platform: Slack huddles, native meeting applications and browsers each have their rules;
// two qualifying windows count as none. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/ax_node.h"
#include "detect/meeting_controls.h"

namespace detect {

struct ScopedWindow {
    std::optional<std::string> title;
    std::vector<AxNode> nodes;      // empty when no window was settled on
    std::uint8_t platform_hint = 7; // as build_meeting_window takes it
    bool settled = false;
};

// Settles on one window or appends one outcome note to `notes`; consumes the snapshots.
ScopedWindow scope_meeting_window(std::string_view app_id, std::vector<WindowSnapshot> snapshots,
                                  std::vector<std::string>& notes);

// The page address of a browser window, read from the web area it shows (see browser_rules):
// its document address, else its "class" attribute, else its name, the first of them that has
// at least four bytes and begins with "http".
std::optional<std::string> page_address(const std::vector<AtspiNode>& nodes);

} // namespace detect
