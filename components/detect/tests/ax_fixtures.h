// Small builders of accessibility records for the matcher and scoping tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "detect/ax_node.h"
#include "detect/meeting_controls.h"

namespace axfix {

// Builds accessibility records in layers: node makes a bare AxNode, entry wraps it with a bus
// address, and window gathers entries into a snapshot. A node that is not visible is one without a
// frame; visible ones share the same fixed frame.
inline detect::AxNode node(std::optional<std::string> role, std::optional<std::string> name, bool visible = true,
                           std::optional<bool> enabled = true) {
    detect::AxNode n;
    n.role = std::move(role);
    n.name = std::move(name);
    n.enabled = enabled;
    if (visible) n.frame = detect::AxFrame{10, 20, 80, 30};
    return n;
}

// Every entry has the same bus name and path, so they cannot tell entries apart.
inline detect::AtspiNode entry(detect::AxNode n) {
    detect::AtspiNode e;
    e.node = std::move(n);
    e.bus_name = ":1.9";
    e.object_path = "/org/a11y/atspi/accessible/1";
    return e;
}

inline detect::WindowSnapshot window(std::optional<std::string> title, std::vector<detect::AxNode> nodes,
                                     bool complete = true) {
    detect::WindowSnapshot s;
    s.title = title;
    s.complete = complete;
    // The window itself is the first node and has no frame; the given nodes follow from index 1.
    s.nodes.push_back(entry(node("AXWindow", title, false)));
    for (auto& n : nodes) s.nodes.push_back(entry(std::move(n)));
    return s;
}

} // namespace axfix
