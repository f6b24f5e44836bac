#include "atspi/tree_walk.h"

#include <algorithm>

#include "atspi/node_read.h"
#include "detect/ax_scope.h"

namespace atspi {

namespace {

// How many siblings ahead of the one being walked have their reads in flight. A busy
// application's queue of them is waited for (its calls' clocks start as it answers).
constexpr std::size_t read_ahead = 32;

struct ChildEntry {
    std::uint64_t index;
    int priority;
    ObjectRef object;
    std::optional<std::string> name; // as read for the order; its own read takes it
};

// A socket that embeds another process's tree (a web view's page) takes a container role and
// lists no children through GetChildren: its embedded root is read by index instead. Other
// childless nodes cost no extra call.
bool may_embed(std::optional<std::uint32_t> role) {
    constexpr std::uint32_t filler = 20, embedded = 26, panel = 39;
    return role == filler || role == embedded || role == panel;
}

bool out_of_room(const Bus& bus, const std::vector<detect::AtspiNode>& output) {
    return output.size() >= detect::walk_node_budget || bus.past_deadline();
}

} // namespace

namespace {

void walk_node(Bus& bus, const ObjectRef& node, NodeRead read, std::size_t depth, std::vector<std::uint64_t>& path,
               std::vector<detect::AxAncestor>& ancestors, std::vector<detect::AtspiNode>& output, bool& incomplete) {
    if (depth > detect::walk_depth_limit || out_of_room(bus, output)) {
        incomplete = true;
        return;
    }
    if (!read) read = start_node_read(bus, node, true);
    auto entry = finish_node_read(bus, read, path, ancestors, output.size());
    // A read that ran into the deadline may have lost fields or children: the walk was cut.
    if (bus.past_deadline()) incomplete = true;
    detect::apply_scope_flags(entry.node, ancestors);
    detect::AxAncestor self{path, {}};
    for (auto label : detect::node_labels(entry.node)) self.labels.emplace_back(label);
    ancestors.push_back(std::move(self));
    output.push_back(std::move(entry));

    auto references = finish_children(bus, node_read_children(read));
    if (references && references->empty() && may_embed(node_read_role(read)))
        references = children_by_index(bus, node, detect::walk_node_budget);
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
        pending.push_back({ChildEntry{index, 1, std::move(*object), std::nullopt}, std::move(name)});
    }
    std::vector<ChildEntry> children;
    children.reserve(pending.size());
    for (auto& [child, name] : pending) {
        child.name = finish_text_property(bus, name);
        child.priority = detect::child_priority(child.name.value_or(std::string()));
        children.push_back(std::move(child));
    }
    std::ranges::sort(children, [](const ChildEntry& a, const ChildEntry& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.index < b.index;
    });
    // The reads of the next siblings go out while one is walked. Only children that can still
    // be recorded are read ahead: none past the depth limit, no more than the budget has room for.
    std::vector<NodeRead> reads(children.size());
    std::size_t started = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (out_of_room(bus, output)) {
            incomplete = true;
            break;
        }
        const std::size_t room = detect::walk_node_budget - output.size();
        if (depth + 1 <= detect::walk_depth_limit)
            for (; started < children.size() && started < i + std::min(read_ahead, room); ++started)
                reads[started] = start_node_read(bus, children[started].object, true, children[started].name);
        path.push_back(children[i].index);
        walk_node(bus, children[i].object, std::move(reads[i]), depth + 1, path, ancestors, output, incomplete);
        path.pop_back();
    }
    ancestors.pop_back();
}

} // namespace

void walk_accessible_tree(Bus& bus, const ObjectRef& node, std::size_t depth, std::vector<std::uint64_t>& path,
                          std::vector<detect::AxAncestor>& ancestors, std::vector<detect::AtspiNode>& output,
                          bool& incomplete) {
    const auto cut_before = bus.cut_calls();
    walk_node(bus, node, nullptr, depth, path, ancestors, output, incomplete);
    // An application cut by a time-out left part of the tree unread.
    if (bus.cut_calls() != cut_before) incomplete = true;
}

WalkResult walk_tree(Bus& bus, const ObjectRef& root) {
    WalkResult result;
    std::vector<std::uint64_t> path;
    std::vector<detect::AxAncestor> ancestors;
    walk_accessible_tree(bus, root, 0, path, ancestors, result.nodes, result.incomplete);
    return result;
}

} // namespace atspi
