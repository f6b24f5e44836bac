// The walk and the node read against real GTK widgets of the fixture program.
#include "atspi/node_read.h"
#include "atspi/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "detect/meeting_window.h"
#include "fixture.h"

namespace {

using namespace atspi_test;

#define SKIP_WITHOUT_ACCESSIBILITY()                                             \
    if (auto why = missing_accessibility()) GTEST_SKIP() << *why

// Returns the first match in walk order, or null if there is none. The pointer refers into the
// given vector, so it is valid only until that vector is changed or reassigned.
const detect::AtspiNode* named(const std::vector<detect::AtspiNode>& nodes, std::string_view name) {
    auto it = std::ranges::find_if(nodes, [&](const auto& e) { return e.node.name == name; });
    return it == nodes.end() ? nullptr : &*it;
}

TEST(TreeWalk, ChatAndLeaveChildrenFirstAndStableIds) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture app("zoom", {"window", "Walk", "button", "Send a message", "button", "Leave", "button", "Leave meeting"});
    auto bus = open_bus();
    ASSERT_TRUE(bus);
    const auto windows = wait_for_windows(*bus, app.pid(), 1);
    ASSERT_EQ(windows.size(), 1u);
    auto walk = atspi::walk_tree(*bus, windows[0]);
    EXPECT_FALSE(walk.incomplete);
    const auto* send = named(walk.nodes, "Send a message");
    const auto* leave = named(walk.nodes, "Leave");
    const auto* leave_meeting = named(walk.nodes, "Leave meeting");
    ASSERT_TRUE(send && leave && leave_meeting);
    // The path holds the child's place in its parent's own list, not the order of the visit, so
    // the three buttons keep 0, 1 and 2 however the walk sorts them.
    EXPECT_EQ(send->node.path.back(), 0u);
    EXPECT_EQ(leave->node.path.back(), 1u);
    EXPECT_EQ(leave_meeting->node.path.back(), 2u);
    // The index is the order of the visit. "Leave meeting" is child 2 and "Leave" child 1, yet it
    // comes first: the walk sorts siblings by priority and uses the child's place only to break
    // ties.
    EXPECT_LT(send->node.index, leave_meeting->node.index);
    EXPECT_LT(leave_meeting->node.index, leave->node.index);
    // Two invariants of the walk: a node's index is its position in the output, and it has one
    // ancestor for each step of its path. The root has neither steps nor ancestors.
    for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
        EXPECT_EQ(walk.nodes[i].node.index, i);
        EXPECT_EQ(walk.nodes[i].ancestors.size(), walk.nodes[i].node.path.size());
    }
    EXPECT_TRUE(walk.nodes[0].node.path.empty());
    EXPECT_EQ(walk.nodes[0].node.role, "AXWindow");
    EXPECT_EQ(walk.nodes[0].node.name, "Walk");

    // Reads the button again on its own, with an empty path, no ancestors and index 0. The id must
    // still match, so it cannot depend on where the walk met the node.
    auto again = atspi::snapshot_accessible_node(*bus, {leave->bus_name, leave->object_path}, {}, {}, 0);
    EXPECT_EQ(again.node.id, leave->node.id);
    // Two absent ids would also compare equal, so the check above means something only together
    // with this one.
    EXPECT_TRUE(again.node.id.has_value());
    EXPECT_NE(send->node.id, leave->node.id);
}

TEST(TreeWalk, DepthLimitRecordsThirtyThreeLevels) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // The window, its box and 32 nested boxes: 34 objects in one chain.
    Fixture app("zoom", {"window", "Deep", "chain", "32"});
    auto bus = open_bus();
    ASSERT_TRUE(bus);
    const auto windows = wait_for_windows(*bus, app.pid(), 1);
    ASSERT_EQ(windows.size(), 1u);
    auto walk = atspi::walk_tree(*bus, windows[0]);
    // The window is at depth 0, its box at 1 and the nested boxes at 2 to 33. The limit of 32
    // admits depths 0 to 32, which makes 33 nodes; the box at depth 33 is refused and marks the
    // walk incomplete.
    EXPECT_EQ(walk.nodes.size(), 33u);
    EXPECT_TRUE(walk.incomplete);
    EXPECT_EQ(walk.nodes.back().node.path.size(), 32u);
}

TEST(TreeWalk, NodeBudget) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // The window and its box take two places of the 4000. With 3998 labels the budget is exactly
    // filled and nothing is left over, so the walk is complete; with 3999 the last label finds no
    // room and the walk is marked as cut.
    for (const auto& [labels, recorded, incomplete] :
         {std::tuple{3998, 4000u, false}, std::tuple{3999, 4000u, true}}) {
        Fixture app("zoom", {"window", "Many", "labels", std::to_string(labels)});
        // The long allowance keeps time out of the result: a passed deadline would also mark the
        // walk incomplete and hide what the budget did.
        auto bus = open_bus(std::chrono::seconds(300));
        ASSERT_TRUE(bus);
        const auto windows = wait_for_windows(*bus, app.pid(), 1);
        ASSERT_EQ(windows.size(), 1u);
        auto walk = atspi::walk_tree(*bus, windows[0]);
        EXPECT_EQ(walk.nodes.size(), recorded) << labels;
        EXPECT_EQ(walk.incomplete, incomplete) << labels;
    }
    // The message spells out both limits as text, so changing a limit means changing this
    // expectation and the counts tested above.
    EXPECT_EQ(detect::notes::snapshot_incomplete(), "AT-SPI tree snapshot was incomplete at depth 32 or 4000 nodes");
}

TEST(TreeWalk, WidgetRolesTextsAndFrames) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // The order of the words matters: geometry is indexed by widget below, with button 0, entry 1,
    // label 2, check 3, spin 4 and secret 5.
    Fixture app("zoom", {"window", "Widgets", "button", "Leave", "entry", "label", "Alice is presenting", "check",
                         "Remember", "spin", "secret"});
    auto bus = open_bus();
    ASSERT_TRUE(bus);
    const auto windows = wait_for_windows(*bus, app.pid(), 1);
    ASSERT_EQ(windows.size(), 1u);
    // Both are refilled on each attempt and kept after the wait, so the checks below use the pair
    // that agreed.
    std::vector<detect::AtspiNode> nodes;
    std::vector<std::vector<int>> geometry;
    // The window manager may still move the window: wait until the frames agree with it.
    const bool agreed = testkit::wait_until(
        [&] {
            nodes = atspi::walk_tree(*bus, windows[0]).nodes;
            geometry = app.geometry();
            // Six widgets, plus the window and its box, make eight nodes. Until both lists are
            // that long, the button may be missing, and the lookup below dereferences its result
            // without a test.
            if (geometry.size() < 6 || nodes.size() < 8) return false;
            const auto& button = *named(nodes, "Leave");
            return button.node.frame && button.node.frame->x == geometry[0][0] && button.node.frame->y == geometry[0][1];
        },
        std::chrono::seconds(20));
    auto frame_text = [&] {
        std::string text;
        for (const auto& e : nodes)
            if (e.node.frame)
                text += e.node.role.value_or("-") + " " + std::to_string(e.node.frame->x) + " " +
                        std::to_string(e.node.frame->y) + " " + std::to_string(e.node.frame->width) + " " +
                        std::to_string(e.node.frame->height) + "\n";
        return text;
    };
    // On failure this prints the fixture's own output beside the frames read over the bus, so the
    // two can be compared.
    ASSERT_TRUE(agreed) << app.child().out() << frame_text();
    EXPECT_EQ(nodes[0].node.role, "AXWindow");
    EXPECT_FALSE(nodes[0].node.frame) << "a window's extents are not read";

    const auto& button = *named(nodes, "Leave");
    EXPECT_EQ(button.node.role, "AXButton");
    EXPECT_EQ(button.node.enabled, true);
    // The search text joins role and name in lower case: "AXButton" and "Leave" give "axbutton
    // leave".
    EXPECT_EQ(button.node.search_text, "axbutton leave");

    // GTK 3 gives an entry the role "text" with EDITABLE; a spin button is an entry proper.
    auto with_role = [&](const char* role) {
        auto it = std::ranges::find_if(nodes, [&](const auto& e) { return e.node.role == role; });
        return it == nodes.end() ? nullptr : &*it;
    };
    const auto* entry = with_role("AXTextArea");
    const auto* spin = with_role("AXTextField");
    const auto* secret = with_role("AXSecureTextField");
    // Ends the test here if a role was not found, since the loop below dereferences all three
    // pointers.
    ASSERT_TRUE(entry && spin && secret);
    for (const auto* field : {entry, spin, secret}) {
        EXPECT_TRUE(field->node.is_text_input) << *field->node.role;
        EXPECT_TRUE(field->node.frame) << *field->node.role;
    }
    EXPECT_FALSE(entry->node.value) << "no text is read from a text input";
    EXPECT_EQ(spin->node.value, std::nullopt) << "a spin button's digits are its text, never read";

    const auto& label = *named(nodes, "Alice is presenting");
    EXPECT_EQ(label.node.role, "AXStaticText");
    EXPECT_EQ(label.node.value, "Alice is presenting");
    // Unlike the button and the text inputs, a label carries its text as value but gets no frame.
    EXPECT_FALSE(label.node.frame);

    const auto& check = *named(nodes, "Remember");
    EXPECT_EQ(check.node.role, "AXGroup");

    // Pairs each node that has a frame with its widget's place in geometry; 2 and 3, the label and
    // the check button, are left out.
    const std::pair<const detect::AtspiNode*, std::size_t> framed[] = {{&button, 0}, {entry, 1}, {spin, 4}, {secret, 5}};
    for (auto [entry, widget] : framed) {
        ASSERT_TRUE(entry->node.frame) << widget;
        const auto& g = geometry[widget];
        // Exact comparison of doubles works here because whole pixel numbers convert from int
        // without rounding.
        EXPECT_EQ(*entry->node.frame, (detect::AxFrame{double(g[0]), double(g[1]), double(g[2]), double(g[3])}))
            << widget;
    }
}

} // namespace
