/*
 * Turns one accessible object into a record in two rounds of bus calls. The first round asks for
 * role, name, description, attributes and state at once; the continuation that sees the last of
 * the five answers decodes them and sends the second round. Finishing a read waits until that
 * round has been sent, awaits its replies and fills the fields that depend on them. The shared
 * state object carries the pending calls and the half-built record between the steps.
 */
#include "atspi/node_read.h"

#include <vector>

#include "detect/ax_read.h"

namespace atspi {

// A pending call left empty was not made: text, extents and document depend on the first answers,
// and children on the caller's choice.
struct NodeReadState {
    detect::AtspiNode entry;
    std::map<std::string, std::string> attributes;
    std::optional<std::uint32_t> atspi_role;
    std::optional<std::string> known_name;
    Pending role, name, description, attrs, state, children, text, extents, document;
    // Counts role, name, description, attributes and state. The children call is not counted, so a
    // slow children reply does not hold up the second round.
    int first_calls_left = 5;
    bool second_sent = false;
};

namespace {

// Makes an empty string count as absent, so a blank name or description is stored as no value.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The address as Chromium ("URI") or Firefox ("DocURL") gives it among the document's attributes.
std::optional<std::string> page_address(const std::map<std::string, std::string>& attributes) {
    // The first key with a non-empty value wins: an empty "URI" still lets "DocURL" be used.
    for (const char* key : {"URI", "DocURL"})
        if (auto it = attributes.find(key); it != attributes.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

// The first five answers are in: decode them, then ask for the text and the extents, which
// depend on the role, the states and the name.
void send_second_calls(Bus& bus, NodeReadState& read) {
    auto& node = read.entry.node;
    read.atspi_role = read_u32(read.role->reply);
    if (read.atspi_role)
        if (auto role = detect::ax_role_name(*read.atspi_role)) node.role = std::string(*role);
    // A name the caller supplied wins, even an empty one, which then becomes absent. The name call
    // is a placeholder in that case and is not read.
    node.name = non_empty(read.known_name ? read.known_name : read_string_property(read.name->reply));
    node.description = non_empty(read_string_property(read.description->reply));
    if (auto attributes = read_string_map(read.attrs->reply)) read.attributes = std::move(*attributes);
    node.identifier = detect::attribute_identifier(read.attributes);
    if (auto it = read.attributes.find("class"); it != read.attributes.end()) read.entry.class_attribute = it->second;
    std::optional<detect::AxStates> states;
    if (auto words = read_u32_array(read.state->reply)) states = detect::decode_states(*words);
    // Runs before the choices below, which look at the node's fields. Unreadable states are passed
    // on as nothing.
    detect::apply_states(node, states);

    const auto& name = read.entry.bus_name;
    const auto& path = read.entry.object_path;
    // Offsets 0 and -1 ask for the whole text. A text input's content is not fetched at all; its
    // value comes from the placeholder later.
    if (!node.is_text_input) read.text = bus.call(name, path, "org.a11y.atspi.Text", "GetText", "s", "ii", 0, -1);
    if (detect::wants_frame(node))
        read.extents = bus.call(name, path, "org.a11y.atspi.Component", "GetExtents", "(iiii)", "u", 0u);
    // Browsers keep a page's address on its document, not among the object attributes.
    if (node.role == "AXWebArea")
        read.document = bus.call(name, path, "org.a11y.atspi.Document", "GetAttributes", "a{ss}");
    // Set last, since finish_node_read takes it as the sign that the second-round calls it tests
    // are in place.
    read.second_sent = true;
}

} // namespace

NodeRead start_node_read(Bus& bus, const ObjectRef& object, bool with_children,
                         const std::optional<std::string>& known_name) {
    auto read = std::make_shared<NodeReadState>();
    read->known_name = known_name;
    read->entry.bus_name = object.bus_name;
    read->entry.object_path = object.object_path;
    const auto& name = object.bus_name;
    const auto& path = object.object_path;
    read->role = bus.call(name, path, accessible_interface, "GetRole", "u");
    if (known_name) {
        // Fills the name's slot, so the countdown still has five calls to count.
        read->name = failed_call();
    } else {
        read->name = bus.get_property(name, path, accessible_interface, "Name");
    }
    read->description = bus.get_property(name, path, accessible_interface, "Description");
    read->attrs = bus.call(name, path, accessible_interface, "GetAttributes", "a{ss}");
    read->state = bus.call(name, path, accessible_interface, "GetState", "au");
    if (with_children) read->children = start_children(bus, object);
    // The read holds itself only through these continuations while its calls are in flight.
    NodeReadState* raw = read.get();
    // Weak, so a caller that drops the read early turns the remaining continuations into no-ops
    // and no second round is sent. The bus is captured by reference and must still exist when a
    // continuation runs.
    std::weak_ptr<NodeReadState> weak = read;
    for (const auto* call : {&raw->role, &raw->name, &raw->description, &raw->attrs, &raw->state})
        when_done(*call, [&bus, weak] {
            auto read = weak.lock();
            if (read && --read->first_calls_left == 0) send_second_calls(bus, *read);
        });
    return read;
}

// Empty when the read was started without children.
const Pending& node_read_children(const NodeRead& read) { return read->children; }

std::optional<std::uint32_t> node_read_role(const NodeRead& read) { return read->atspi_role; }

detect::AtspiNode finish_node_read(Bus& bus, const NodeRead& read, std::span<const std::uint64_t> path,
                                   std::span<const detect::AxAncestor> ancestors, std::uint64_t index) {
    // Until this returns, an empty text, extents or document call could simply mean it was not
    // sent yet.
    bus.run_until([&] { return read->second_sent; });
    auto& node = read->entry.node;
    if (read->text)
        if (auto content = read_string(bus.await(read->text))) node.value = detect::clean_text_content(*content);
    node.placeholder = detect::attribute_placeholder(read->attributes);
    // The placeholder takes over when no text was read, and for a text input in any case. A label
    // with text "Join" keeps "Join"; an input with placeholder "Search" gets "Search".
    if (!node.value || node.is_text_input) node.value = node.placeholder;
    if (read->extents)
        if (auto reply = bus.await(read->extents)) {
            std::int32_t x = 0, y = 0, w = 0, h = 0;
            // A positive result means all four numbers were read; otherwise the node gets no frame
            // rather than one of zeros.
            if (sd_bus_message_read(reply.get(), "(iiii)", &x, &y, &w, &h) > 0)
                node.frame = detect::AxFrame{double(x), double(y), double(w), double(h)};
        }
    if (read->document)
        if (auto attributes = read_string_map(bus.await(read->document)))
            read->entry.document_address = page_address(*attributes);
    // Built after the value and placeholder are settled, because it is given the whole node.
    node.search_text = detect::build_search_text(node);
    node.id = detect::node_id(read->entry.bus_name, read->entry.object_path);
    node.path.assign(path.begin(), path.end());
    read->entry.ancestors.assign(ancestors.begin(), ancestors.end());
    node.index = index;
    // Moves the record out, so a read can be finished only once. The role number and the children
    // call lie outside the record and stay readable.
    return std::move(read->entry);
}

detect::AtspiNode snapshot_accessible_node(Bus& bus, const ObjectRef& object, std::span<const std::uint64_t> path,
                                           std::span<const detect::AxAncestor> ancestors, std::uint64_t index) {
    auto read = start_node_read(bus, object, false);
    return finish_node_read(bus, read, path, ancestors, index);
}

} // namespace atspi
