/*
 * Flattens the labels and push buttons of one process's windows into a list, and polls it until
 * texts appear, a window's place is known or a button is pressed. init_accessibility() comes
 * first, as the tree is read through the connection it sets up. The waiting functions build a new
 * A11yTree on each attempt, because a reading is not refreshed, so a node pointer must not outlive
 * the attempt that found it.
 */
#include "testing/a11y_tree.h"

#include "testing/rig.h"

#include <cstdlib>

namespace testkit {

std::optional<std::string> accessibility_bus_address() {
    auto r = run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                  "--method", "org.a11y.Bus.GetAddress"});
    // ('unix:path=…',)
    auto first = r.out.find('\'');
    auto last = r.out.rfind('\'');
    // A lone quote or an empty pair counts as no address. For ('unix:path=/a',) the quotes are at
    // 1 and 14, so 12 characters are taken from index 2.
    if (r.status != 0 || first == std::string::npos || last <= first + 1) return std::nullopt;
    return r.out.substr(first + 1, last - first - 1);
}

bool init_accessibility() {
    // An address already in the environment is kept. A looked-up one has to be set before
    // atspi_init(), which connects by it.
    if (!std::getenv("AT_SPI_BUS_ADDRESS")) {
        auto address = accessibility_bus_address();
        if (!address) return false;
        setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
    }
    // atspi_init() gives 0 on success and 1 when it was already initialised, so a repeated call
    // succeeds too.
    return atspi_init() <= 1;
}

EnvChanges accessibility_env() {
    return {{"NO_AT_BRIDGE", std::nullopt}, {"AT_SPI_BUS_ADDRESS", accessibility_bus_address()}};
}

A11yTree::A11yTree(const A11yScope& scope) : m_skip_frame(scope.skip_frame) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    for (int i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(scope.pid)) walk(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

A11yTree::~A11yTree() {
    for (auto& n : m_nodes) g_object_unref(n.object);
}

const A11yNode* A11yTree::find(AtspiRole role, const std::string& name) const {
    for (const auto& n : m_nodes)
        if (n.role == role && n.name == name) return &n;
    return nullptr;
}

const A11yNode* A11yTree::find_matching(AtspiRole role, const std::regex& pattern) const {
    // The pattern has to cover the whole name: "Saved" does not match "Saved 3 files", "Saved.*"
    // does.
    for (const auto& n : m_nodes)
        if (n.role == role && std::regex_match(n.name, pattern)) return &n;
    return nullptr;
}

std::string A11yTree::dump() const {
    std::string out;
    for (const auto& n : m_nodes) out += std::to_string(n.role) + ":" + n.name + " | ";
    return out;
}

void A11yTree::walk(AtspiAccessible* node, int depth) {
    // The application is depth 0. Nodes below depth 30 are left out, which also ends the recursion
    // if the bus reports a loop.
    if (depth > 30) return;
    AtspiRole role = atspi_accessible_get_role(node, nullptr);
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    // Returning before the children leaves out all the frame holds. Without a skip_frame the test
    // is off, so untitled frames are still read.
    if (role == ATSPI_ROLE_FRAME && !m_skip_frame.empty() && text == m_skip_frame) return;
    if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_PUSH_BUTTON)
        m_nodes.push_back({role, text, static_cast<AtspiAccessible*>(g_object_ref(node))});
    for (int i = 0, n = atspi_accessible_get_child_count(node, nullptr); i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        walk(child, depth + 1);
        g_object_unref(child);
    }
}

std::string wait_for_texts(const A11yScope& scope, const std::vector<std::string>& labels,
                           const std::vector<std::string>& buttons, const std::vector<std::regex>& label_patterns,
                           std::chrono::milliseconds timeout) {
    std::string last;
    bool found = wait_until(
        [&] {
            A11yTree tree(scope);
            // Taken before the checks, so a timeout reports the last reading whichever text was
            // missing.
            last = tree.dump();
            for (const auto& l : labels)
                if (!tree.find(ATSPI_ROLE_LABEL, l)) return false;
            for (const auto& b : buttons)
                if (!tree.find(ATSPI_ROLE_PUSH_BUTTON, b)) return false;
            for (const auto& p : label_patterns)
                if (!tree.find_matching(ATSPI_ROLE_LABEL, p)) return false;
            return true;
        },
        timeout);
    return found ? std::string() : "not found; tree: " + last;
}

std::optional<ScreenBox> window_box_of(const A11yScope& scope, const std::string& label,
                                       std::chrono::milliseconds timeout) {
    std::optional<ScreenBox> box;
    wait_until(
        [&] {
            A11yTree tree(scope);
            const A11yNode* node = tree.find(ATSPI_ROLE_LABEL, label);
            if (!node) return false;
            // Up to the toplevel: the child of the application.
            AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(node->object));
            // `at` holds one reference throughout: a step up trades it for the parent's, and at
            // the application only the parent's is dropped, which leaves `at` on the window.
            // Labels in the tree lie at most 30 deep, so 40 steps are enough.
            for (int depth = 0; depth < 40; ++depth) {
                AtspiAccessible* parent = atspi_accessible_get_parent(at, nullptr);
                if (!parent) break;
                if (atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION) {
                    g_object_unref(parent);
                    break;
                }
                g_object_unref(at);
                at = parent;
            }
            if (AtspiComponent* component = atspi_accessible_get_component_iface(at)) {
                if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                    box = ScreenBox{r->x, r->y, r->width, r->height};
                    g_free(r);
                }
                g_object_unref(component);
            }
            g_object_unref(at);
            return box.has_value();
        },
        timeout);
    return box;
}

bool press(const A11yScope& scope, const std::string& button, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            A11yTree tree(scope);
            const A11yNode* node = tree.find(ATSPI_ROLE_PUSH_BUTTON, button);
            if (!node) return false;
            AtspiAction* action = atspi_accessible_get_action_iface(node->object);
            // Action 0 is the object's first. A refused action is tried again until the timeout;
            // true means it was accepted, not that its effect has shown.
            bool done = action && atspi_action_do_action(action, 0, nullptr);
            if (action) g_object_unref(action);
            return done;
        },
        timeout);
}

} // namespace testkit
