#include "atspi/tree_walk.h"

#include <algorithm>

#include "atspi/node_read.h"
#include "detect/ax_scope.h"

namespace atspi {

namespace {

struct ChildEntry {
    std::uint64_t index;
    int priority;
    ObjectRef object;
};

bool out_of_room(const Bus& bus, const std::vector<detect::AtspiNode>& output) {
    return output.size() >= detect::walk_node_budget || bus.past_deadline();
}

} // namespace

void walk_accessible_tree(Bus& bus, const ObjectRef& node, std::size_t depth, std::vector<std::uint64_t>& path,
                          std::vector<detect::AxAncestor>& ancestors, std::vector<detect::AtspiNode>& output,
                          bool& incomplete) {
    if (depth > detect::walk_depth_limit || out_of_room(bus, output)) {
        incomplete = true;
        return;
    }
    auto read = start_node_read(bus, node, true);
    auto entry = finish_node_read(bus, read, path, ancestors, output.size());
    detect::apply_scope_flags(entry.node, ancestors);
    detect::AxAncestor self{path, {}};
    for (auto label : detect::node_labels(entry.node)) self.labels.emplace_back(label);
    ancestors.push_back(std::move(self));
    output.push_back(std::move(entry));

    auto references = finish_children(bus, read.children);
    if (!references) {
        ancestors.pop_back();
        return;
    }
    // Every child's name is asked at once; the order below needs them all.
    std::vector<std::pair<ChildEntry, Pending>> pending;
    for (std::uint64_t index = 0; index < references->size(); ++index) {
        const auto& [bus_name, object_path] = (*references)[index];
        auto object = accessible_proxy(bus_name, object_path);
        if (!object) continue;
        auto name = start_name(bus, *object);
        pending.push_back({ChildEntry{index, 1, std::move(*object)}, std::move(name)});
    }
    std::vector<ChildEntry> children;
    children.reserve(pending.size());
    for (auto& [child, name] : pending) {
        child.priority = detect::child_priority(finish_text_property(bus, name).value_or(std::string()));
        children.push_back(std::move(child));
    }
    std::ranges::sort(children, [](const ChildEntry& a, const ChildEntry& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.index < b.index;
    });
    for (const auto& child : children) {
        if (out_of_room(bus, output)) {
            incomplete = true;
            break;
        }
        path.push_back(child.index);
        walk_accessible_tree(bus, child.object, depth + 1, path, ancestors, output, incomplete);
        path.pop_back();
    }
    ancestors.pop_back();
}

WalkResult walk_tree(Bus& bus, const ObjectRef& root) {
    WalkResult result;
    std::vector<std::uint64_t> path;
    std::vector<detect::AxAncestor> ancestors;
    walk_accessible_tree(bus, root, 0, path, ancestors, result.nodes, result.incomplete);
    return result;
}

} // namespace atspi
