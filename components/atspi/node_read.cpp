#include "atspi/node_read.h"

#include <map>
#include <vector>

#include "detect/ax_read.h"

namespace atspi {

NodeRead start_node_read(Bus& bus, const ObjectRef& object, bool with_children) {
    const auto& name = object.bus_name;
    const auto& path = object.object_path;
    NodeRead read{object, {}, {}, {}, {}, {}, {}};
    read.role = bus.call(name, path, accessible_interface, "GetRole", nullptr, "(u)");
    read.name = bus.get_property(name, path, accessible_interface, "Name");
    read.description = bus.get_property(name, path, accessible_interface, "Description");
    read.attributes = bus.call(name, path, accessible_interface, "GetAttributes", nullptr, "(a{ss})");
    read.state = bus.call(name, path, accessible_interface, "GetState", nullptr, "(au)");
    if (with_children) read.children = start_children(bus, object);
    return read;
}

namespace {

std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

} // namespace

detect::AtspiNode finish_node_read(Bus& bus, NodeRead& read, std::span<const std::uint64_t> path,
                                   std::span<const detect::AxAncestor> ancestors, std::uint64_t index) {
    detect::AtspiNode entry;
    entry.bus_name = read.object.bus_name;
    entry.object_path = read.object.object_path;
    auto& node = entry.node;

    if (auto reply = bus.await(read.role)) {
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        if (auto name = detect::ax_role_name(role)) node.role = std::string(*name);
    }
    node.name = non_empty(finish_text_property(bus, read.name));
    node.description = non_empty(finish_text_property(bus, read.description));

    std::map<std::string, std::string> attributes;
    if (auto reply = bus.await(read.attributes)) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a{ss})", &iter);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_loop(iter, "{&s&s}", &key, &value)) attributes.emplace(key, value);
        g_variant_iter_free(iter);
    }
    node.identifier = detect::attribute_identifier(attributes);
    if (auto it = attributes.find("class"); it != attributes.end()) entry.class_attribute = it->second;

    std::optional<detect::AxStates> states;
    if (auto reply = bus.await(read.state)) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(au)", &iter);
        std::vector<std::uint32_t> words;
        guint32 word = 0;
        while (g_variant_iter_loop(iter, "u", &word)) words.push_back(word);
        g_variant_iter_free(iter);
        states = detect::decode_states(words);
    }
    detect::apply_states(node, states);

    // Text content and extents depend only on what is known now: ask for both together.
    Pending text, extents;
    const auto& bus_name = entry.bus_name;
    const auto& object_path = entry.object_path;
    if (!node.is_text_input)
        text = bus.call(bus_name, object_path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (detect::wants_frame(node))
        extents = bus.call(bus_name, object_path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                           "((iiii))");
    if (text)
        if (auto reply = bus.await(text)) {
            const gchar* content = nullptr;
            g_variant_get(reply.get(), "(&s)", &content);
            node.value = detect::clean_text_content(content);
        }
    node.placeholder = detect::attribute_placeholder(attributes);
    if (!node.value || node.is_text_input) node.value = node.placeholder;
    if (extents)
        if (auto reply = bus.await(extents)) {
            gint32 x = 0, y = 0, w = 0, h = 0;
            g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
            node.frame = detect::AxFrame{double(x), double(y), double(w), double(h)};
        }

    node.search_text = detect::build_search_text(node);
    node.id = detect::node_id(bus_name, object_path);
    node.path.assign(path.begin(), path.end());
    entry.ancestors.assign(ancestors.begin(), ancestors.end());
    node.index = index;
    return entry;
}

detect::AtspiNode snapshot_accessible_node(Bus& bus, const ObjectRef& object, std::span<const std::uint64_t> path,
                                           std::span<const detect::AxAncestor> ancestors, std::uint64_t index) {
    auto read = start_node_read(bus, object, false);
    return finish_node_read(bus, read, path, ancestors, index);
}

} // namespace atspi
