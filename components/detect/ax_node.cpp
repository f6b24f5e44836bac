/*
 * Collects the texts a node can be recognised by; the views stay valid only while the node lives
 * unchanged.
 */
#include "detect/ax_node.h"

namespace detect {

std::vector<std::string_view> node_labels(const AxNode& node) {
    std::vector<std::string_view> labels;
    for (const auto* text : {&node.name, &node.placeholder, &node.description})
        if (*text) labels.push_back(**text);
    // The flag defaults to false, so the role test withholds typed text even before apply_states
    // has run.
    const bool text_role = node.role && (*node.role == "AXTextField" || *node.role == "AXTextArea" ||
                                         *node.role == "AXSecureTextField");
    if (node.value && !node.is_text_input && !text_role) labels.push_back(*node.value);
    return labels;
}

} // namespace detect
