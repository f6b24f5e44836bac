// Flattens the accessibility tree under one object into AtspiNode records in pre-order, within
// the depth limit (32), the node budget (4000) and the Bus's deadline, visiting first the
// children whose names look like chat panels or leave controls. Worker thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "atspi/bus.h"
#include "atspi/proxies.h"
#include "detect/ax_node.h"

namespace atspi {

// One level of the walk; `incomplete` is set (never cleared) when a limit, the deadline or an
// application cut by a time-out cut it short. The stacks have on return what they had on entry.
void walk_accessible_tree(Bus& bus, const ObjectRef& node, std::size_t depth, std::vector<std::uint64_t>& path,
                          std::vector<detect::AxAncestor>& ancestors, std::vector<detect::AtspiNode>& output,
                          bool& incomplete);

struct WalkResult {
    std::vector<detect::AtspiNode> nodes;
    bool incomplete = false;
};
// A whole walk from `root` at depth 0.
WalkResult walk_tree(Bus& bus, const ObjectRef& root);

} // namespace atspi
