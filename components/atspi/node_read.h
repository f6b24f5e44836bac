// Reads one accessible object into an AtspiNode. The property reads of one node are sent
// together and awaited in order; a failed call leaves only its own fields absent. Worker
// thread only.
#pragma once

#include <cstdint>
#include <span>

#include "atspi/bus.h"
#include "atspi/proxies.h"
#include "detect/ax_node.h"

namespace atspi {

// The first calls of a node read, sent at once; `with_children` also asks for the children,
// which the walk reads after the node.
struct NodeRead {
    ObjectRef object;
    Pending role, name, description, attributes, state, children;
};
NodeRead start_node_read(Bus& bus, const ObjectRef& object, bool with_children);
// Awaits the first calls, sends and awaits the text and extents reads, and assembles the
// record (scope flags false).
detect::AtspiNode finish_node_read(Bus& bus, NodeRead& read, std::span<const std::uint64_t> path,
                                   std::span<const detect::AxAncestor> ancestors, std::uint64_t index);

detect::AtspiNode snapshot_accessible_node(Bus& bus, const ObjectRef& object, std::span<const std::uint64_t> path,
                                           std::span<const detect::AxAncestor> ancestors, std::uint64_t index);

} // namespace atspi
