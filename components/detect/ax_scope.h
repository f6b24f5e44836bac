// The tree walk's judgements on one node: which children it visits first (chat panels, message
// boxes, leave controls) and the three scope flags a node takes from itself and its
// ancestors. Pure; any thread.
#pragma once

#include <span>
#include <string_view>

#include "detect/ax_node.h"

namespace detect {

inline constexpr std::size_t walk_depth_limit = 32;
inline constexpr std::size_t walk_node_budget = 4000;

// 0 for a child whose name looks like a chat panel, a message box or a leave control; else 1.
int child_priority(std::string_view name);

// Sets meeting_scope, chat_scope and huddle_scope of `node` from the node and the labels of
// its ancestors.
void apply_scope_flags(AxNode& node, std::span<const AxAncestor> ancestors);

} // namespace detect
