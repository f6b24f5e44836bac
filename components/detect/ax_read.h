// How one accessible object's raw replies become an AxNode: the role table, the state words,
// text clean-up, which nodes get a frame, the search text and the stable id. The bus side
// (components/atspi) makes the calls; these rules decide what their answers mean. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "detect/ax_node.h"

namespace detect {

// The AX role name of an accessibility role number (0 to 129), or nothing above that.
std::optional<std::string_view> ax_role_name(std::uint32_t role);

// The two state words of a state reply, as they bear on a node.
struct AxStates {
    bool enabled = false;
    bool editable = false;
    bool busy = false;
};
// Nothing when the reply is not exactly two words or sets a bit numbered 44 or higher.
std::optional<AxStates> decode_states(std::span<const std::uint32_t> words);

// "id" when present (even empty), else "class", else nothing.
std::optional<std::string> attribute_identifier(const std::map<std::string, std::string>& attributes);
// A non-empty "placeholder-text".
std::optional<std::string> attribute_placeholder(const std::map<std::string, std::string>& attributes);

// Text content: each U+FFFC as a blank, trimmed; nothing when that leaves no text.
std::optional<std::string> clean_text_content(std::string_view text);

// Role and text-input flag after the state read (an EDITABLE plain object becomes
// "AXTextArea"; without EDITABLE or without states the role alone decides).
void apply_states(AxNode& node, const std::optional<AxStates>& states);

// Whether the node's extents are read: text inputs, controls, web areas, and the static text
// that starts "write a message to " followed by something.
bool wants_frame(const AxNode& node);

// role, name, value (not for text inputs), description, placeholder; joined by single blanks,
// lower-cased.
std::string build_search_text(const AxNode& node);

// SipHash-1-3 with keys 0 and 0 over the bus name, 0xFF, the object path, 0xFF.
std::uint64_t node_id(std::string_view bus_name, std::string_view object_path);

} // namespace detect
