// Reads one accessible object into an AtspiNode. The property reads of one node are sent
// together; once they are all in, the text and extents reads (which depend on them) follow
// by themselves, so a read started early makes progress while the caller awaits other calls.
// A failed call leaves only its own fields absent. Worker thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "atspi/bus.h"
#include "atspi/proxies.h"
#include "detect/ax_node.h"

namespace atspi {

struct NodeReadState;
using NodeRead = std::shared_ptr<NodeReadState>;

// Starts a read; `with_children` also asks for the children, which the walk reads after the
// node. `known_name` is the object's name when the caller has just read it (the walk reads
// every child's name to order them), which then is not asked again.
NodeRead start_node_read(Bus& bus, const ObjectRef& object, bool with_children,
                         const std::optional<std::string>& known_name = std::nullopt);
// Awaits the read and assembles the record (scope flags false).
detect::AtspiNode finish_node_read(Bus& bus, const NodeRead& read, std::span<const std::uint64_t> path,
                                   std::span<const detect::AxAncestor> ancestors, std::uint64_t index);
// The children call of a read started with them.
const Pending& node_read_children(const NodeRead& read);
// The role number of a finished read, nothing when unreadable.
std::optional<std::uint32_t> node_read_role(const NodeRead& read);

detect::AtspiNode snapshot_accessible_node(Bus& bus, const ObjectRef& object, std::span<const std::uint64_t> path,
                                           std::span<const detect::AxAncestor> ancestors, std::uint64_t index);

} // namespace atspi
