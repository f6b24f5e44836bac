/*
 * Checks how one inspected window becomes a row that states its platform, the kind of application,
 * and whether a meeting and a screen share are going on. build_meeting_window combines the
 * application id, a numeric platform hint and the accessibility nodes; match_screen_share_text
 * judges single texts; find_huddle_windows filters whole snapshots. Presenting depends on the
 * meeting evidence, so the tests look at both flags together.
 */
#include "detect/meeting_window.h"

#include <gtest/gtest.h>

#include "ax_fixtures.h"

namespace {

using namespace detect;
using axfix::node;
using P = MeetingPlatform;

TEST(MeetingWindowRows, PlatformAndKindFromTheHint) {
    struct Case {
        const char* app_id;
        std::uint8_t hint;
        P platform;
        MeetingAppKind kind;
    };
    // Hint 7, one above Web's 6, leaves the choice to the application id, and an unknown id ends
    // as Web and other. A lower hint sets the platform itself: Chrome with 1 is GoogleMeet. When
    // the hint disagrees with a native application, as for us.zoom.xos with 6, the hint wins and
    // the kind becomes other.
    const Case cases[] = {{"com.google.Chrome", 7, P::Web, MeetingAppKind::browser},
                          {"us.zoom.xos", 7, P::Zoom, MeetingAppKind::native},
                          {"zoom", 7, P::Zoom, MeetingAppKind::native},
                          {"chromium", 7, P::Web, MeetingAppKind::browser},
                          {"net.example.unknown", 7, P::Web, MeetingAppKind::other},
                          {"com.google.Chrome", 1, P::GoogleMeet, MeetingAppKind::browser},
                          {"us.zoom.xos", 6, P::Web, MeetingAppKind::other}};
    for (const auto& c : cases) {
        const auto row = build_meeting_window(c.app_id, "p", 5, true, std::nullopt, {}, c.hint, {});
        EXPECT_EQ(row.platform, c.platform) << c.app_id;
        EXPECT_EQ(row.app_kind, c.kind) << c.app_id;
        // No nodes were passed, so a known application or platform alone must not count as a
        // meeting.
        EXPECT_FALSE(row.is_meeting);
    }
}

TEST(MeetingWindowRows, MeetingAndPresentingEvidence) {
    const std::vector<AxNode> call = {node("AXButton", "Leave call"), node("AXStaticText", "Alice is presenting")};
    auto row = build_meeting_window("com.google.Chrome", "chrome", 42, true, "Meet", call, 1, {"n"});
    EXPECT_TRUE(row.is_meeting);
    EXPECT_TRUE(row.presenting);
    EXPECT_EQ(row.title, "Meet");
    EXPECT_EQ(row.pid, 42u);
    EXPECT_EQ(row.notes, std::vector<std::string>{"n"});
    EXPECT_EQ(clone_meeting_window(row), row);

    auto off_screen = call;
    // A leave button without width is no evidence. The text "Alice is presenting" is still there,
    // yet presenting turns false as well because it counts only within a meeting.
    off_screen[0].frame->width = 0;
    row = build_meeting_window("com.google.Chrome", "chrome", 42, true, "Meet", off_screen, 1, {});
    EXPECT_FALSE(row.is_meeting);
    EXPECT_FALSE(row.presenting);

    // The same nodes as in the first row, but now with false as the fourth argument and a
    // bus_unavailable note: the row is marked as not inspected and the nodes prove nothing.
    row = build_meeting_window("com.google.Chrome", "chrome", 42, false, std::nullopt, call, 1,
                               {std::string(notes::bus_unavailable)});
    EXPECT_FALSE(row.is_meeting);
    EXPECT_FALSE(row.presenting);
    EXPECT_FALSE(row.inspected);

    // Here the "Leave" button is enough without a meeting window among the nodes, which
    // shows_active_call would demand for Zoom. The equal static text must not be taken for a
    // screen share.
    row = build_meeting_window("us.zoom.xos", "zoom", 1, true, std::nullopt,
                               {node("AXButton", "Leave"), node("AXStaticText", "Leave")}, 7, {});
    EXPECT_TRUE(row.is_meeting);
    EXPECT_FALSE(row.presenting);
    EXPECT_EQ(row.title, std::nullopt);
}

TEST(MeetingWindowRows, ScreenShareTexts) {
    // Only another person's share counts, so "You are presenting" and button texts such as "Share
    // screen" are refused. Case is ignored, and \xE2\x80\x99 is the curly apostrophe in UTF-8,
    // accepted like the straight one. The long row has 150 + 14 = 164 characters and fails
    // although it ends in a matching phrase, so there is an upper limit on length.
    const std::pair<std::string, bool> cases[] = {
        {"Alice is presenting", true},
        {"BOB IS SCREEN SHARING", true},
        {"You\xE2\x80\x99re viewing Carol\xE2\x80\x99s screen", true},
        {"Quarterly review (Presentation)", true},
        {"Dan's screen", true},
        {"Erin is sharing, selected", true},
        {"You are presenting", false},
        {"You're sharing your screen", false},
        {"Stop presenting", false},
        {"Share screen", false},
        {"Present now", false},
        {"", false},
        {"   ", false},
        {std::string(150, 'x') + " is presenting", false},
        {"Alice is presentin", false}};
    for (const auto& [text, match] : cases) EXPECT_EQ(match_screen_share_text(text), match) << text;
}

TEST(MeetingWindowRows, HuddleWindowsOnlyFromCompleteSnapshots) {
    // Builds a fresh snapshot on each call, because the vectors are moved into the function under
    // test. The content is a valid huddle in both variants, which leaves completeness as the only
    // difference.
    auto huddle = [](bool complete) {
        return axfix::window("Slack", {node("AXButton", "Leave huddle"), node("AXStaticText", "Huddle in design")},
                             complete);
    };
    std::vector<WindowSnapshot> incomplete;
    incomplete.push_back(huddle(false));
    incomplete.push_back(huddle(false));
    EXPECT_TRUE(find_huddle_windows(std::move(incomplete)).empty());
    std::vector<WindowSnapshot> mixed;
    mixed.push_back(huddle(true));
    // A button that reads just "Huddle" is no sign of a running one, so this complete window is
    // filtered out.
    mixed.push_back(axfix::window("Slack", {node("AXButton", "Huddle")}));
    const auto found = find_huddle_windows(std::move(mixed));
    // Stops the test before found[0] would be read from an empty result.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].huddle.channel, "design");
    EXPECT_EQ(found[0].snapshot_nodes.size(), 3u);
}

} // namespace
