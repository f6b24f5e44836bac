/*
 * Checks which accessibility nodes count as proof of a running call, platform by platform. Single
 * nodes go through is_leave_control, is_leave_button and is_call_control, which differ in
 * strictness; whole node lists go through shows_active_call and slack_huddle_channel; complete
 * window snapshots go through native_meeting_windows. Nodes and windows come from the axfix
 * helpers, and a test alters one property at a time to show which one decides.
 */
#include "detect/meeting_controls.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ax_fixtures.h"

namespace {

using namespace detect;
using axfix::node;
using P = MeetingPlatform;

// "Leave" alone is too common a word for Zoom, so it counts only next to a window whose title
// speaks of a meeting. The title is compared without regard to case or outer blanks, and the role
// must be a window: a group with the same text fails.
TEST(MeetingControls, ZoomLeaveNeedsTheMeetingWindow) {
    const std::vector<AxNode> bare = {node("AXWindow", "Zoom"), node("AXButton", "leave")};
    EXPECT_FALSE(shows_active_call(P::Zoom, bare));
    for (const char* title : {"Zoom Meeting", "zoom meeting 40-minutes", " MEETING "}) {
        const std::vector<AxNode> with = {node("AXWindow", title, false), node("AXButton", "Leave")};
        EXPECT_TRUE(shows_active_call(P::Zoom, with)) << title;
    }
    EXPECT_FALSE(is_meeting_window(node("AXGroup", "Zoom Meeting")));
}

// The same node is degraded step by step: a zero width, then no frame at all, then a NaN. Each
// stops it from being a leave button, while is_call_control goes on accepting it in the two states
// where it is asked.
TEST(MeetingControls, LeaveButtonNeedsAFrameCallControlDoesNot) {
    auto end = node("AXButton", "end meeting");
    EXPECT_TRUE(is_leave_button(P::Zoom, end));
    end.frame->width = 0;
    EXPECT_FALSE(is_leave_button(P::Zoom, end));
    EXPECT_TRUE(is_call_control(P::Zoom, end));
    end.frame.reset();
    EXPECT_FALSE(is_leave_button(P::Zoom, end));
    EXPECT_TRUE(is_call_control(P::Zoom, end));
    // NaN compares false with every number, so a rejection written as "size <= 0" would let this
    // frame through; the check has to demand a size above zero.
    end.frame = AxFrame{0, 0, std::nan(""), 5};
    EXPECT_FALSE(is_leave_button(P::Zoom, end));

    // A fourth argument of false rules the control out, whereas true and an unknown state
    // (nullopt) both keep it.
    EXPECT_FALSE(is_call_control(P::Zoom, node("AXButton", "mute my audio", true, false)));
    EXPECT_TRUE(is_call_control(P::Zoom, node("AXButton", "mute my audio", false, true)));
    EXPECT_TRUE(is_call_control(P::Zoom, node("AXButton", "mute my audio", false, std::nullopt)));
    EXPECT_TRUE(is_leave_button(P::GoogleMeet, node("AXPopUpButton", "  Leave Call ")));
    EXPECT_FALSE(is_leave_button(P::GoogleMeet, node("AXGroup", "leave call")));
}

// For Teams a bare "leave" is a leave control but not yet a leave button, so it needs the "Meeting
// Controls" group beside it. "Hang up" is specific enough to prove a call alone, though the same
// words mean nothing for Zoom.
TEST(MeetingControls, TeamsBareLeave) {
    const auto leave = node("AXButton", "leave");
    EXPECT_TRUE(is_leave_control(P::Teams, leave));
    EXPECT_FALSE(is_leave_button(P::Teams, leave));
    EXPECT_FALSE(is_leave_control(P::Zoom, node("AXButton", "hang up")));
    EXPECT_FALSE(shows_active_call(P::Teams, std::vector<AxNode>{leave}));
    EXPECT_TRUE(shows_active_call(P::Teams, std::vector<AxNode>{leave, node("AXGroup", "Meeting Controls")}));
    EXPECT_FALSE(shows_active_call(P::Teams,
                                   std::vector<AxNode>{node("AXPopUpButton", "leave"), node("AXGroup", "meeting chat")}));
    EXPECT_TRUE(shows_active_call(P::Teams, std::vector<AxNode>{node("AXButton", "Hang up")}));
}

TEST(MeetingControls, DiscordAndMeetEvidence) {
    EXPECT_FALSE(is_leave_button(P::Discord, node("AXButton", "disconnect")));
    EXPECT_TRUE(shows_active_call(P::Discord, std::vector<AxNode>{node("AXStaticText", "Voice Connected")}));
    // A leave button is no evidence for shows_active_call on Google Meet, although
    // build_meeting_window does report a meeting for a Chrome window with such a button.
    EXPECT_FALSE(shows_active_call(P::GoogleMeet, std::vector<AxNode>{node("AXButton", "leave call")}));
    EXPECT_TRUE(is_call_control(P::Discord, node("AXButton", "Disconnect")));
}

// The node has no name, so the typed "leave" in its value is the only text that could match.
// Reading it as a label would let a user's typing look like a call.
TEST(MeetingControls, TypedTextIsNoLabel) {
    auto field = node("AXTextField", std::nullopt);
    field.value = "leave";
    field.is_text_input = true;
    EXPECT_FALSE(is_leave_button(P::Zoom, field));
    field.role = "AXButton"; // a text input keeps its value out whatever its role
    EXPECT_FALSE(is_leave_button(P::Zoom, field));
}

TEST(MeetingControls, SlackHuddleChannel) {
    struct Case {
        const char* label;
        std::optional<std::string> channel;
    };
    // Only one ending is taken off, which the sixth row shows: " - Slack" goes and "(private
    // channel)" stays in the name. The channel is trimmed, and if nothing is left there is no
    // huddle.
    const Case cases[] = {{"Huddle in design (private channel)", "design"},
                          {"Huddle in Design Review - Slack", "Design Review"},
                          {"  huddle in ops | SLACK  ", "ops"},
                          {"Huddle in ops \xE2\x80\x94 Slack", "ops"},
                          {"huddle in    ", std::nullopt},
                          {"Huddle in x (private channel) - Slack", "x (private channel)"},
                          {"no huddle here", std::nullopt}};
    for (const auto& c : cases) {
        const std::vector<AxNode> nodes = {node("AXButton", "Leave huddle"), node("AXStaticText", c.label)};
        const auto got = slack_huddle_channel(nodes);
        EXPECT_EQ(got ? std::optional<std::string>(got->channel) : std::nullopt, c.channel) << c.label;
        if (got) {
            // The label is handed back untouched, blanks and suffix included; only the channel is
            // cleaned.
            EXPECT_EQ(got->label, c.label);
        }
    }
    const auto label = node("AXStaticText", "Huddle in design");
    // The text alone is not enough: a leave control must be present, with a fitting role and not
    // ruled out by its fourth argument. A menu item is accepted, a pop-up button is not.
    EXPECT_FALSE(slack_huddle_channel(std::vector<AxNode>{label}));
    EXPECT_FALSE(slack_huddle_channel(std::vector<AxNode>{node("AXPopUpButton", "leave huddle"), label}));
    EXPECT_FALSE(slack_huddle_channel(std::vector<AxNode>{node("AXButton", "leave huddle", true, false), label}));
    EXPECT_TRUE(slack_huddle_channel(std::vector<AxNode>{node("AXMenuItem", "leave huddle", false), label}));
}

TEST(MeetingControls, NativeWindowsSkipIncompleteSnapshots) {
    // Filled with push_back and moved into the call, since a braced list would have to copy each
    // snapshot.
    std::vector<WindowSnapshot> snapshots;
    snapshots.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}, false));
    snapshots.push_back(axfix::window("Zoom", {node("AXButton", "Leave")}));
    snapshots.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}));
    const auto found = native_meeting_windows(std::move(snapshots), P::Zoom);
    // The first window is dropped as incomplete and the second because "Zoom" is no meeting title,
    // so only the third is left.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Zoom Meeting");
    EXPECT_EQ(found[0].nodes.size(), 2u);
    EXPECT_EQ(found[0].snapshot_nodes.size(), 2u);
    // The plain node list and the snapshot list run in parallel, so one index means the same node
    // in both.
    EXPECT_EQ(found[0].nodes[1], found[0].snapshot_nodes[1].node);
}

} // namespace
