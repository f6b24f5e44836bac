// The platform-neutral record of one accessible object, as the meeting matchers read it
// (role names such as "AXButton", a screen frame, label texts, two state bits). Filled from
// the accessibility bus elsewhere; plain values here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace detect {

struct AxFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const AxFrame&, const AxFrame&) = default;
};

struct AxNode {
    std::optional<std::uint64_t> id;
    std::optional<AxFrame> frame;
    std::vector<std::uint64_t> path; // child indexes from the application root
    std::string search_text;
    std::optional<std::string> role;
    std::optional<std::string> identifier;
    std::optional<std::string> name;
    std::optional<std::string> value;
    std::optional<std::string> description;
    std::optional<std::string> placeholder;
    std::uint64_t index = 0;
    bool is_text_input = false;
    bool meeting_scope = false;
    bool chat_scope = false;
    bool huddle_scope = false;
    std::optional<bool> enabled;
    bool busy = false; // a page still loading

    friend bool operator==(const AxNode&, const AxNode&) = default;
};

// One node on the way from the walked root to a node: its path and a copy of its labels.
struct AxAncestor {
    std::vector<std::uint64_t> path;
    std::vector<std::string> labels;

    friend bool operator==(const AxAncestor&, const AxAncestor&) = default;
};

// One entry of a walked tree: the node, its ancestors (root first, itself excluded), and where
// it lives on the bus. `class_attribute` keeps the "class" object attribute, which
// `identifier` hides when the object also has an "id". `document_address` is a web area's
// page address as its document gives it (browsers keep it there, not in the attributes).
struct AtspiNode {
    AxNode node;
    std::vector<AxAncestor> ancestors;
    std::string bus_name;
    std::string object_path;
    std::optional<std::string> class_attribute;
    std::optional<std::string> document_address;
};

// The node's label texts: name, placeholder, description, then value (left out for text
// inputs, whose content is the user's own typing). Views into the node.
std::vector<std::string_view> node_labels(const AxNode& node);

} // namespace detect
