/*
 * Takes a snapshot of one process's labels and push buttons from the accessibility bus, and
 * repeats it until a set of expected texts is present. The constructor does all the reading
 * through walk(); the lookups and dump() only go through the stored list. libatspi has to be
 * initialised before a tree is built.
 */
#include "testing_atspi/atspi_tree.h"

#include <chrono>

#include "testing/rig.h"

namespace testkit {

AtspiTree::AtspiTree(pid_t pid, std::string skip_frame) : m_skip_frame(std::move(skip_frame)) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    for (int i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        // The loop does not stop at a match: if several application entries have this pid, their
        // nodes join the same list.
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) walk(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

AtspiTree::~AtspiTree() {
    for (auto& n : m_nodes) g_object_unref(n.object);
}

const AtspiNode* AtspiTree::find(AtspiRole role, const std::string& name) const {
    for (const auto& n : m_nodes)
        if (n.role == role && n.name == name) return &n;
    return nullptr;
}

const AtspiNode* AtspiTree::find_matching(AtspiRole role, const std::regex& pattern) const {
    for (const auto& n : m_nodes)
        if (n.role == role && std::regex_match(n.name, pattern)) return &n;
    return nullptr;
}

std::string AtspiTree::dump() const {
    std::string out;
    for (const auto& n : m_nodes) out += std::to_string(n.role) + ":" + n.name + " | ";
    return out;
}

void AtspiTree::walk(AtspiAccessible* node, int depth) {
    if (depth > 30) return;
    AtspiRole role = atspi_accessible_get_role(node, nullptr);
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    if (role == ATSPI_ROLE_FRAME && text == m_skip_frame) return;
    // A parent is stored before its children, so find() gives the first match from the top. The
    // extra reference keeps the object alive after the caller's unref, until the destructor drops
    // it.
    if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_PUSH_BUTTON)
        m_nodes.push_back({role, text, static_cast<AtspiAccessible*>(g_object_ref(node))});
    for (int i = 0, n = atspi_accessible_get_child_count(node, nullptr); i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        // A child can vanish between the count and this call.
        if (!child) continue;
        walk(child, depth + 1);
        g_object_unref(child);
    }
}

std::string wait_for_texts(pid_t pid, const std::string& skip_frame, const std::vector<std::string>& labels,
                           const std::vector<std::string>& buttons, const std::vector<std::regex>& label_patterns) {
    std::string last;
    bool found = wait_until(
        [&] {
            AtspiTree tree(pid, skip_frame);
            last = tree.dump();
            // All the texts have to be in the same reading; one seen only in an earlier attempt
            // does not count.
            for (const auto& l : labels)
                if (!tree.find(ATSPI_ROLE_LABEL, l)) return false;
            for (const auto& b : buttons)
                if (!tree.find(ATSPI_ROLE_PUSH_BUTTON, b)) return false;
            for (const auto& p : label_patterns)
                if (!tree.find_matching(ATSPI_ROLE_LABEL, p)) return false;
            return true;
        },
        std::chrono::seconds(30));
    return found ? std::string() : "not found; tree: " + last;
}

} // namespace testkit
