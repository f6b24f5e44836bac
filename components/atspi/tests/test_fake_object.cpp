// The node read, the walk and the time rules on replies GTK never gives, from accessible
// objects the test exports itself.
#include "atspi/node_read.h"
#include "atspi/proxies.h"
#include "atspi/tree_walk.h"

#include <gtest/gtest.h>

#include <tuple>

#include "fake_accessible.h"
#include "fixture.h"

namespace {

using namespace atspi_test;
using atspi::ObjectRef;

// State sets travel as 32-bit words. Both of these bits are in the first word, with the values 256
// and 128; the second word holds bits 32 and up.
constexpr std::uint32_t enabled = 1u << 8;
constexpr std::uint32_t editable = 1u << 7;

// The address is looked up when a Rig is constructed, and may be absent, so each test asserts it
// before use.
struct Rig {
    std::optional<std::string> address = accessibility_address();
};

// This has to stand directly in a test's body: GTEST_SKIP returns from the function it is written
// in, so inside a helper the test would run on.
#define SKIP_WITHOUT_ACCESSIBILITY()                                             \
    if (auto why = missing_accessibility()) GTEST_SKIP() << *why

// The deadline counts from this call and covers all later work on the bus, not each request by
// itself. Tests therefore connect after their fake objects are exported.
std::unique_ptr<atspi::Bus> bus_for(const std::string& address, std::chrono::milliseconds deadline) {
    return atspi::Bus::connect(address, qrt::steady().now() + deadline);
}

// One flat tree holds all the odd replies, one oddity to a child, and a single walk reads them.
// The checks then look the nodes up by object path, so they depend on the walk's order only where
// they compare index paths.
TEST(FakeObject, ReadEdgeCases) {
    SKIP_WITHOUT_ACCESSIBILITY();
    std::map<std::string, FakeNode> nodes;
    FakeNode root;
    root.role = 69;
    root.name = "Root";
    // The second entry has an invalid bus name and cannot be followed. It still uses up index 1,
    // which is why last_role is expected at path 2 and not at 1.
    root.children = {{"", "/fake/unknown_role"}, {"not a bus name", "/fake/x"}, {"", "/fake/last_role"},
                     {"", "/fake/three_words"},  {"", "/fake/bit44"},            {"", "/fake/editable_label"},
                     {"", "/fake/ids"},          {"", "/fake/marks"},            {"", "/fake/button"},
                     {"", "/fake/bare_line"},    {"", "/fake/line"},             {"", "/fake/text_role"}};
    nodes["/fake/root"] = root;
    FakeNode unknown_role;
    // Role 130 is just past the known range and must give no role, while 129 below is the last
    // number that still maps to one.
    unknown_role.role = 130;
    unknown_role.name = "odd";
    nodes["/fake/unknown_role"] = unknown_role;
    FakeNode last_role;
    last_role.role = 129;
    nodes["/fake/last_role"] = last_role;
    FakeNode three_words;
    three_words.role = 79;
    // A state set is expected to have two words; the third makes this one malformed, even though
    // its enabled bit is set.
    three_words.states = {enabled, 0, 0};
    nodes["/fake/three_words"] = three_words;
    FakeNode bit44;
    bit44.role = 29;
    // Bit 12 of the second word is bit 32 + 12 = 44 of the whole set. The enabled and editable
    // bits are set as well, to show that they are not believed beside it.
    bit44.states = {enabled | editable, 1u << 12};
    bit44.text = "plain";
    nodes["/fake/bit44"] = bit44;
    FakeNode editable_label;
    editable_label.role = 29;
    editable_label.states = {enabled | editable, 0};
    editable_label.text = "typed by the user";
    editable_label.extents = std::vector<int>{1, 2, 3, 4};
    editable_label.attributes = {{"placeholder-text", "Message #design"}};
    nodes["/fake/editable_label"] = editable_label;
    FakeNode ids;
    ids.attributes = {{"id", ""}, {"class", "https://meet.example/abc"}};
    nodes["/fake/ids"] = ids;
    FakeNode marks;
    marks.role = 73;
    // The three escaped bytes are U+FFFC in UTF-8, the character that stands for an embedded
    // object in a text. The expected value has a space in its place and has lost the space at the
    // end.
    marks.text = "Hello\xEF\xBF\xBCworld ";
    nodes["/fake/marks"] = marks;
    FakeNode button;
    button.role = 43;
    button.name = "Leave";
    button.extents = std::vector<int>{10, 20, 300, 40};
    nodes["/fake/button"] = button;
    FakeNode bare_line;
    bare_line.role = 29;
    bare_line.name = "write a message to ";
    bare_line.extents = std::vector<int>{5, 5, 5, 5};
    nodes["/fake/bare_line"] = bare_line;
    // Copying bare_line keeps its role and extents, so the name is the only thing that can explain
    // why one gets a frame and the other does not.
    FakeNode line = bare_line;
    line.name = "Write a message to Bob";
    nodes["/fake/line"] = line;
    FakeNode text_role;
    text_role.role_as_text = true;
    text_role.name = "Typed";
    nodes["/fake/text_role"] = text_role;

    Rig rig;
    ASSERT_TRUE(rig.address);
    FakeAccessible fake(*rig.address, nodes);
    ASSERT_FALSE(fake.bus_name().empty());
    auto bus = bus_for(*rig.address, std::chrono::seconds(60));
    ASSERT_TRUE(bus);
    const auto walk = atspi::walk_tree(*bus, ObjectRef{fake.bus_name(), "/fake/root"});
    EXPECT_FALSE(walk.incomplete);
    std::map<std::string, detect::AtspiNode> by_path;
    for (const auto& e : walk.nodes) by_path[e.object_path] = e;
    // Twelve children are listed, one cannot be followed, and the root is added: 12 - 1 + 1 = 12.
    // The assertion comes first because looking up a missing path in the map would quietly create
    // an empty node.
    ASSERT_EQ(by_path.size(), 12u);

    EXPECT_EQ(by_path["/fake/unknown_role"].node.path, std::vector<std::uint64_t>{0});
    EXPECT_EQ(by_path["/fake/last_role"].node.path, std::vector<std::uint64_t>{2});
    EXPECT_EQ(by_path["/fake/unknown_role"].node.role, std::nullopt);
    EXPECT_EQ(by_path["/fake/unknown_role"].node.search_text, "odd");
    EXPECT_EQ(by_path["/fake/last_role"].node.role, "AXGroup");
    EXPECT_EQ(by_path["/fake/text_role"].node.role, std::nullopt) << "a reply of the wrong type is a failed call";
    EXPECT_EQ(by_path["/fake/text_role"].node.name, "Typed");

    const auto& three = by_path["/fake/three_words"].node;
    EXPECT_EQ(three.enabled, std::nullopt);
    EXPECT_TRUE(three.is_text_input) << "a malformed state set leaves the role to decide";
    const auto& high = by_path["/fake/bit44"].node;
    // Although both bits were set, enabled is unknown and the label is no text input: the whole
    // state set was dropped and the role decided. Compare editable_label, where the same two bits
    // in a well-formed set turn the same role into a text area.
    EXPECT_EQ(high.enabled, std::nullopt);
    EXPECT_EQ(high.role, "AXStaticText");
    EXPECT_FALSE(high.is_text_input);
    EXPECT_EQ(high.value, "plain");

    const auto& label = by_path["/fake/editable_label"].node;
    EXPECT_EQ(label.role, "AXTextArea");
    EXPECT_TRUE(label.is_text_input);
    // The value of an editable object is its placeholder, not what was typed into it. The call
    // count below shows that the typed text was not even requested.
    EXPECT_EQ(label.value, "Message #design");
    EXPECT_EQ(label.placeholder, "Message #design");
    EXPECT_EQ(label.frame, (detect::AxFrame{1, 2, 3, 4}));
    EXPECT_EQ(fake.calls("/fake/editable_label", "GetText"), 0);

    const auto& with_ids = by_path["/fake/ids"];
    EXPECT_EQ(with_ids.node.identifier, "");
    EXPECT_EQ(with_ids.class_attribute, "https://meet.example/abc");
    EXPECT_EQ(by_path["/fake/marks"].node.value, "Hello world");

    const auto& leave = by_path["/fake/button"].node;
    EXPECT_EQ(leave.frame, (detect::AxFrame{10, 20, 300, 40}));
    // The search text is the role and the name in lower case. For unknown_role, which has no role,
    // it is the name alone.
    EXPECT_EQ(leave.search_text, "axbutton leave");
    EXPECT_FALSE(by_path["/fake/bare_line"].node.frame);
    EXPECT_TRUE(by_path["/fake/line"].node.frame);
    // The decision to leave out the frame falls before the request, so the object's extents are
    // never asked for.
    EXPECT_EQ(fake.calls("/fake/bare_line", "GetExtents"), 0);
    // The name a child's parent read to order it serves the child's own read.
    EXPECT_EQ(fake.calls("/fake/button", "Name"), 1);
    EXPECT_EQ(fake.calls("/fake/root", "Name"), 1);
    EXPECT_EQ(by_path["/fake/root"].node.name, "Root");
}

// A web view's accessible is a socket: its page lives in another process, on another bus
// name, and only ChildCount and GetChildAtIndex lead there.
TEST(FakeObject, WalkFollowsASocketIntoAnotherApplication) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Rig rig;
    ASSERT_TRUE(rig.address);
    std::map<std::string, FakeNode> page;
    FakeNode document;
    document.role = 95;
    document.name = "Meet - abc-defg-hij";
    document.children = {{"", "/page/leave"}};
    page["/page/document"] = document;
    FakeNode leave;
    leave.role = 43;
    leave.name = "Leave call";
    page["/page/leave"] = leave;
    // This application has to be up before the other tree is built, because the socket needs its
    // bus name, which is known only once it has connected.
    FakeAccessible web(*rig.address, page);
    ASSERT_FALSE(web.bus_name().empty());

    std::map<std::string, FakeNode> nodes;
    FakeNode window;
    window.role = 23;
    window.children = {{"", "/ui/socket"}, {"", "/ui/label"}};
    nodes["/ui/window"] = window;
    FakeNode socket;
    socket.role = 20; // filler
    socket.states = {0, 0};
    // Index 0 cannot be read; index 1 is the page's root in the other application.
    socket.embedded = {{"", ""}, {web.bus_name(), "/page/document"}};
    nodes["/ui/socket"] = socket;
    FakeNode label; // a label that claims a child it never lists is not asked for it
    label.role = 29;
    label.embedded = {{web.bus_name(), "/page/leave"}};
    nodes["/ui/label"] = label;
    FakeAccessible ui(*rig.address, nodes);
    ASSERT_FALSE(ui.bus_name().empty());

    auto bus = bus_for(*rig.address, std::chrono::seconds(60));
    ASSERT_TRUE(bus);
    const auto walk = atspi::walk_tree(*bus, ObjectRef{ui.bus_name(), "/ui/window"});
    EXPECT_FALSE(walk.incomplete);
    struct Seen {
        std::string bus_name, object_path;
        std::vector<std::uint64_t> path;
        std::optional<std::string> role;
    };
    std::vector<Seen> seen;
    for (const auto& e : walk.nodes) seen.push_back({e.bus_name, e.object_path, e.node.path, e.node.role});
    // The walk goes depth first, parents before children. The unreadable index 0 keeps its number,
    // so the document is at {0, 1} and its button at {0, 1, 0}; the label, second child of the
    // window, comes after that whole branch.
    const std::vector<std::tuple<std::string, std::string, std::vector<std::uint64_t>, std::string>> expected = {
        {ui.bus_name(), "/ui/window", {}, "AXWindow"},
        {ui.bus_name(), "/ui/socket", {0}, "AXGroup"},
        {web.bus_name(), "/page/document", {0, 1}, "AXWebArea"},
        {web.bus_name(), "/page/leave", {0, 1, 0}, "AXButton"},
        {ui.bus_name(), "/ui/label", {1}, "AXStaticText"},
    };
    // The loop below indexes seen by the length of expected, so a different size has to end the
    // test here.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [bus_name, object_path, path, role] = expected[i];
        EXPECT_EQ(seen[i].bus_name, bus_name) << i;
        EXPECT_EQ(seen[i].object_path, object_path) << i;
        EXPECT_EQ(seen[i].path, path) << i;
        EXPECT_EQ(seen[i].role, role) << i;
    }
    EXPECT_EQ(walk.nodes[3].node.name, "Leave call");
    // Both indexes are tried: the error at index 0 does not stop the walk from asking for index 1.
    EXPECT_EQ(ui.calls("/ui/socket", "GetChildAtIndex"), 2);
    // The label would have answered 1, but its role is not one that is asked for embedded
    // children.
    EXPECT_EQ(ui.calls("/ui/label", "ChildCount"), 0);
    EXPECT_EQ(ui.calls("/ui/window", "ChildCount"), 0) << "a node that lists its children is not asked again";
}

TEST(FakeObject, SlowReplyFailsAtTwoSecondsAndSilencesTheApplication) {
    SKIP_WITHOUT_ACCESSIBILITY();
    std::map<std::string, FakeNode> nodes;
    FakeNode slow;
    slow.role = 43;
    slow.name = "Slow";
    // Three seconds is well past the two-second call limit, so the reply comes too late to be
    // used.
    slow.delay_ms = 3000;
    nodes["/fake/slow"] = slow;
    // This object answers without delay. If its read comes back empty, that is due to the silenced
    // application and not to the object.
    nodes["/fake/other"] = FakeNode{};
    Rig rig;
    ASSERT_TRUE(rig.address);
    FakeAccessible fake(*rig.address, nodes);
    auto bus = bus_for(*rig.address, std::chrono::seconds(60));
    ASSERT_TRUE(bus);
    const auto started = std::chrono::steady_clock::now();
    const auto entry = atspi::snapshot_accessible_node(*bus, {fake.bus_name(), "/fake/slow"}, {}, {}, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("slow node read took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The bound is a little under two seconds to allow for timer slack. It shows that the read did
    // wait and did not fail at once.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_EQ(entry.node.role, std::nullopt);
    EXPECT_EQ(entry.node.name, std::nullopt);
    EXPECT_TRUE(bus->unresponsive(fake.bus_name()));
    const auto sent = bus->calls_sent();
    const auto other = atspi::snapshot_accessible_node(*bus, {fake.bus_name(), "/fake/other"}, {}, {}, 1);
    EXPECT_EQ(bus->calls_sent(), sent) << "no call goes to an application that timed out";
    EXPECT_EQ(other.node.role, std::nullopt);
    // The same rule seen from the other end: the fake has not received the call either.
    EXPECT_EQ(fake.calls("/fake/other", "GetRole"), 0);
}

// A busy application answers in order and in bursts: the calls the walk sends ahead wait in its
// queue far longer than 2 s, yet it is never silent for 2 s, so it is waited for and read
// whole. One silent for longer is cut, and its walk is incomplete.
TEST(FakeObject, BurstsOfSlowAnswers) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Rig rig;
    ASSERT_TRUE(rig.address);
    constexpr int buttons = 30;
    std::map<std::string, FakeNode> nodes;
    FakeNode root;
    root.role = 69;
    root.name = "Busy";
    for (int i = 0; i < buttons; ++i) {
        const auto path = "/fake/b" + std::to_string(i);
        FakeNode button;
        button.role = 43;
        button.name = "Button " + std::to_string(i);
        // The width and height must not be zero-like leftovers: each button needs real extents,
        // since the checks below want a frame for every one.
        button.extents = std::vector<int>{i, 0, 10, 10};
        nodes[path] = button;
        root.children.emplace_back("", path);
    }
    nodes["/fake/root"] = root;
    struct Case {
        int pause_ms;
        bool cut;
    };
    for (const auto [pause_ms, cut] : {Case{600, false}, Case{2600, true}}) {
        // Up to 20 calls are answered at a time. With a 600 ms pause the application is never
        // silent for two seconds; with 2600 ms the first call already waits too long.
        FakeAccessible fake(*rig.address, nodes, Pace{20, pause_ms});
        ASSERT_FALSE(fake.bus_name().empty());
        // The deadline is far beyond what either case needs, so only the silence rule can cut the
        // walk.
        auto bus = bus_for(*rig.address, std::chrono::seconds(120));
        ASSERT_TRUE(bus);
        const auto started = std::chrono::steady_clock::now();
        const auto walk = atspi::walk_tree(*bus, ObjectRef{fake.bus_name(), "/fake/root"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(walk.incomplete, cut) << pause_ms;
        EXPECT_EQ(bus->unresponsive(fake.bus_name()), cut) << pause_ms;
        if (cut) {
            // At most the root is there, since its list of children never arrived. The checks on a
            // full tree do not apply.
            EXPECT_LE(walk.nodes.size(), 1u);
            continue;
        }
        // At 600 ms a burst, four seconds take about seven bursts. That puts the last answers far
        // beyond two seconds after the walk began, which is the situation this test is for.
        EXPECT_GT(took, std::chrono::seconds(4)) << "the answers came too fast to test the waiting";
        ASSERT_EQ(walk.nodes.size(), std::size_t(buttons + 1));
        for (std::size_t i = 1; i < walk.nodes.size(); ++i) {
            EXPECT_EQ(walk.nodes[i].node.role, "AXButton") << i;
            EXPECT_TRUE(walk.nodes[i].node.frame) << i;
        }
    }
}

TEST(FakeObject, WalkEndsAtTheDeadline) {
    SKIP_WITHOUT_ACCESSIBILITY();
    std::map<std::string, FakeNode> nodes;
    // A chain of six objects, each answering every call after 1.9 s.
    for (int i = 0; i < 6; ++i) {
        FakeNode node;
        node.role = i == 0 ? 69 : 39;
        // Just under the two-second limit, so no single call fails and it is the deadline that has
        // to end the walk.
        node.delay_ms = 1900;
        if (i < 5) node.children = {{"", "/fake/c" + std::to_string(i + 1)}};
        nodes["/fake/c" + std::to_string(i)] = node;
    }
    Rig rig;
    ASSERT_TRUE(rig.address);
    FakeAccessible fake(*rig.address, nodes);
    // A child is known only after its parent has answered, so the sixth object is reached after at
    // least 5 x 1.9 = 9.5 s. Eight seconds cannot cover the chain.
    auto bus = bus_for(*rig.address, std::chrono::seconds(8));
    ASSERT_TRUE(bus);
    const auto walk = atspi::walk_tree(*bus, ObjectRef{fake.bus_name(), "/fake/c0"});
    EXPECT_TRUE(walk.incomplete);
    EXPECT_LT(walk.nodes.size(), 6u);
    ASSERT_FALSE(walk.nodes.empty());
    // What was read before the deadline is kept: the root still has its role although the walk is
    // incomplete.
    EXPECT_EQ(walk.nodes[0].node.role, "AXWindow");
    EXPECT_TRUE(bus->past_deadline());
    std::printf("walked %zu nodes before the deadline\n", walk.nodes.size());
}

TEST(Proxies, ProcessIdsAndNames) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture app("zoom", {"window", "Pid"});
    auto bus = open_bus();
    ASSERT_TRUE(bus);
    const auto windows = wait_for_windows(*bus, app.pid(), 1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(atspi::atspi_app_process_id(*bus, windows[0].bus_name), static_cast<std::uint32_t>(app.pid()));

    auto sent = bus->calls_sent();
    EXPECT_EQ(atspi::atspi_app_process_id(*bus, ""), std::nullopt);
    // Two dots in a row leave an empty element, which D-Bus does not allow in a name.
    EXPECT_EQ(atspi::atspi_app_process_id(*bus, "no..name"), std::nullopt);
    EXPECT_EQ(bus->calls_sent(), sent) << "an invalid name sends no call";
    // This name and the next are well formed but have no owner, so the lookup itself fails and
    // gives the same empty result.
    EXPECT_EQ(atspi::atspi_app_process_id(*bus, "org.example.NobodyOwnsThis"), std::nullopt);
    EXPECT_EQ(atspi::atspi_app_process_id(*bus, ":1.999999"), std::nullopt);
    EXPECT_FALSE(atspi::accessible_proxy("", "/a"));
    // An object path has to begin with a slash.
    EXPECT_FALSE(atspi::accessible_proxy(":1.2", "not/a/path"));
    EXPECT_TRUE(atspi::accessible_proxy(":1.2", "/a"));

    // Two asks for one name are two calls on the bus.
    Rig rig;
    ASSERT_TRUE(rig.address);
    auto monitor = testkit::Child::spawn({"dbus-monitor", "--address", *rig.address,
                                          "type='method_call',member='GetConnectionUnixProcessID'"});
    // The bus takes a connection's name away when it becomes a monitor, so NameLost in the output
    // means that it is now watching. Calls made earlier could be missed and the count would fall
    // short.
    ASSERT_TRUE(testkit::wait_until([&] { return monitor->out().find("NameLost") != std::string::npos; },
                                    std::chrono::seconds(20)))
        << monitor->err();
    for (int i = 0; i < 2; ++i) atspi::atspi_app_process_id(*bus, windows[0].bus_name);
    // The monitor prints a string argument in quotes. The closing quote keeps a name such as :1.7
    // from matching :1.70.
    const auto needle = "string \"" + windows[0].bus_name + "\"";
    auto count = [&] {
        const auto out = monitor->out();
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    // The monitor prints with some delay, so the test first waits for two calls and then checks
    // that there are exactly two. An answer remembered from the first ask would leave the count at
    // one.
    EXPECT_TRUE(testkit::wait_until([&] { return count() >= 2; }, std::chrono::seconds(20))) << monitor->out();
    EXPECT_EQ(count(), 2u);
}

} // namespace
