// A program's windows as the accessibility bus shows them: the labels and buttons of one
// process's windows, read after atspi_init(), and presses of its buttons through their action.
#pragma once

#include "testing/rig.h"

#include <atspi/atspi.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace testkit {

// The accessibility bus of the session bus in DBUS_SESSION_BUS_ADDRESS (the rig's), or nothing.
std::optional<std::string> accessibility_bus_address();

// For a program that is read over the accessibility bus: the bridge on, and the rig's bus named
// outright. A program on a session bus of its own would otherwise have that bus start an
// accessibility bus of its own, which nobody reads.
EnvChanges accessibility_env();

// atspi_init() on the rig's accessibility bus, named outright: a private bus started for
// another program may have left its address as the display's default. False when it fails.
bool init_accessibility();

// The windows to read: those of process `pid`, leaving out any frame named `skip_frame` with
// all it holds (a main window whose page is not under test).
struct A11yScope {
    pid_t pid = 0;
    std::string skip_frame;
};

struct A11yNode {
    AtspiRole role;
    std::string name;
    AtspiAccessible* object; // owned by the tree
};

// One reading of the labels and push buttons in the scope.
class A11yTree {
public:
    explicit A11yTree(const A11yScope& scope);
    ~A11yTree();
    A11yTree(const A11yTree&) = delete;
    A11yTree& operator=(const A11yTree&) = delete;

    const A11yNode* find(AtspiRole role, const std::string& name) const;
    const A11yNode* find_matching(AtspiRole role, const std::regex& pattern) const;
    // role:name | … for failure messages.
    std::string dump() const;

private:
    void walk(AtspiAccessible* node, int depth);
    std::string m_skip_frame;
    std::vector<A11yNode> m_nodes;
};

// Waits until every expected label and button is there: empty, or the tree's last reading.
std::string wait_for_texts(const A11yScope& scope, const std::vector<std::string>& labels,
                           const std::vector<std::string>& buttons, const std::vector<std::regex>& label_patterns = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct ScreenBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where on the screen the window holding the label `label` lies, once the label is there.
std::optional<ScreenBox> window_box_of(const A11yScope& scope, const std::string& label,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Presses the button through its accessible action, once it is there.
bool press(const A11yScope& scope, const std::string& button,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace testkit
