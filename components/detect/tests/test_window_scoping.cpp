/*
 * Feeds hand-built accessibility snapshots to scope_meeting_window and page_address and checks
 * which window, if any, is settled on. Tests build windows through axfix::window, directly or by
 * way of huddle_window and web_window, pass them through scope, and check the settled flag, title,
 * platform hint and notes that come back in an Outcome. The app id alone selects the Slack, native
 * or browser rules. Where notes are compared as whole lists, an extra note or another order fails
 * too.
 */
#include "detect/window_scoping.h"

#include <gtest/gtest.h>

#include "ax_fixtures.h"
#include "detect/meeting_window.h"

namespace {

using namespace detect;
using axfix::node;
using P = MeetingPlatform;

struct Outcome {
    ScopedWindow scoped;
    std::vector<std::string> notes;
};

// Starts from an empty note list on each call, so notes of an earlier call in the same test can't
// leak into a comparison. The snapshots are given away, so a test builds new ones for its next
// call.
Outcome scope(std::string_view app_id, std::vector<WindowSnapshot> snapshots) {
    Outcome out;
    out.scoped = scope_meeting_window(app_id, std::move(snapshots), out.notes);
    return out;
}

// The window title is just "Slack"; the channel name "design" that the test expects as the title
// has to come from the "Huddle in design" text.
WindowSnapshot huddle_window() {
    return axfix::window("Slack", {node("AXButton", "Leave huddle"), node("AXStaticText", "Huddle in design")});
}

// Builds a browser window around one web area. The area is made with its shown flag off, so it is
// picked as the first web area, not as a placed one. The address goes into the class attribute,
// which page_address reads after the document address.
WindowSnapshot web_window(std::optional<std::string> title, std::optional<std::string> address,
                          std::vector<AxNode> nodes, bool complete = true, std::string area_name = "Page") {
    auto area = node("AXWebArea", area_name, false);
    std::vector<AxNode> all = {area};
    for (auto& n : nodes) all.push_back(std::move(n));
    auto snapshot = axfix::window(title, std::move(all), complete);
    // axfix::window puts one node of its own ahead of those given, so the web area sits at index
    // 1.
    snapshot.nodes[1].class_attribute = address;
    return snapshot;
}

TEST(WindowScoping, Slack) {
    std::vector<WindowSnapshot> one;
    one.push_back(huddle_window());
    // Holds a leave button but no sign of a huddle, so one huddle window is left and the scoping
    // settles.
    one.push_back(axfix::window("Slack", {node("AXButton", "Leave")}));
    auto out = scope("com.slack.Slack", std::move(one));
    EXPECT_TRUE(out.scoped.settled);
    EXPECT_EQ(out.scoped.title, "design");
    EXPECT_EQ(out.scoped.platform_hint, 7);
    EXPECT_EQ(out.scoped.nodes.size(), 3u);
    EXPECT_TRUE(out.notes.empty());

    // Two equal huddles: neither is preferred, and the note carries the count.
    std::vector<WindowSnapshot> two;
    two.push_back(huddle_window());
    two.push_back(huddle_window());
    out = scope("com.tinyspeck.slackmacgap", std::move(two));
    EXPECT_FALSE(out.scoped.settled);
    EXPECT_EQ(out.notes, std::vector<std::string>{"Slack exposed 2 active Huddle windows; inspection is scoped to none"});

    out = scope("slack", {});
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::slack_none)});
}

TEST(WindowScoping, Native) {
    std::vector<WindowSnapshot> cut;
    // The final false marks the snapshot as incomplete. The same title and button settle below
    // with a complete snapshot, so completeness alone decides here.
    cut.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}, false));
    auto out = scope("us.zoom.xos", std::move(cut));
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::native_none)});

    std::vector<WindowSnapshot> one;
    one.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}));
    out = scope("us.zoom.xos", std::move(one));
    EXPECT_TRUE(out.scoped.settled);
    EXPECT_EQ(out.scoped.title, "Zoom Meeting");
    EXPECT_EQ(out.scoped.platform_hint, static_cast<std::uint8_t>(P::Zoom));

    std::vector<WindowSnapshot> two;
    two.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}));
    two.push_back(axfix::window("meeting", {node("AXButton", "End Meeting")}));
    out = scope("us.zoom.xos", std::move(two));
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::native_multiple)});

    // An id that is neither Slack, a known browser nor a native meeting application gets no window
    // rules. The hint is then 6, the value of MeetingPlatform::Web, not the default 7.
    out = scope("net.example.app", {});
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::no_inspection_path)});
    EXPECT_EQ(out.scoped.platform_hint, 6);
}

TEST(WindowScoping, BrowserSettlesOnOneMeetingWindow) {
    struct Case {
        const char* what;
        std::optional<std::string> title;
        std::optional<std::string> address;
        std::vector<AxNode> nodes;
        std::optional<P> platform; // nothing: the "no window" note
        std::string area_name = "Page";
    };
    // "Mute my audio" is a Zoom control while plain "Mute" is not, so the same title settles once
    // and fails once. A Meet address with a Zoom keyword is a contradiction and gives nothing. In
    // the three-keyword case the title gives Zoom and the web area gives Meet and then Zoom;
    // removing adjacent repeats leaves all three, so there is no single keyword to go by. An http
    // address does not count as a Meet address, which leaves that page with neither address nor
    // keyword.
    const Case cases[] = {
        {"meet code title without controls", "Meet - abc-defg-hij - Chromium", std::nullopt, {}, P::GoogleMeet},
        {"keyword with a control", "Zoom Meeting", std::nullopt, {node("AXButton", "Mute my audio")}, P::Zoom},
        {"keyword without a control", "Zoom Meeting", std::nullopt, {node("AXButton", "Mute")}, std::nullopt},
        {"address with a control", "Call", "https://meet.google.com/abc-defg-hij",
         {node("AXButton", "Leave call")}, P::GoogleMeet},
        {"address without keyword or control", "Call", "https://meet.google.com/x", {}, std::nullopt},
        {"address and another keyword", "Zoom Meeting", "https://meet.google.com/x",
         {node("AXButton", "Leave call")}, std::nullopt},
        {"zoom, meet, zoom keywords", "Zoom Meeting", std::nullopt,
         {node("AXButton", "Leave call"), node("AXButton", "Mute my audio")}, std::nullopt,
         "Google Meet - zoom meeting"},
        {"one keyword from the web area", "Call", std::nullopt, {node("AXButton", "Mute my audio")}, P::Zoom,
         "Zoom Meeting"},
        {"plain page", "News", "https://example.org/", {}, std::nullopt},
        {"address in http", "Call", "http://meet.google.com/x", {node("AXButton", "Leave call")}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<WindowSnapshot> snapshots;
        snapshots.push_back(web_window(c.title, c.address, c.nodes, true, c.area_name));
        const auto out = scope("com.google.Chrome", std::move(snapshots));
        if (c.platform) {
            EXPECT_TRUE(out.scoped.settled) << c.what;
            EXPECT_EQ(out.scoped.platform_hint, static_cast<std::uint8_t>(*c.platform)) << c.what;
            // The title stays the window's own even when the keyword came from the web area:
            // "Call", not "Zoom Meeting".
            EXPECT_EQ(out.scoped.title, c.title) << c.what;
            EXPECT_TRUE(out.notes.empty()) << c.what;
        } else {
            EXPECT_FALSE(out.scoped.settled) << c.what;
            // These snapshots are complete and have a web area, so a rejected window leaves
            // nothing in doubt and the note is browser_none, not browser_ambiguous.
            EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::browser_none)}) << c.what;
        }
    }
}

TEST(WindowScoping, BrowserAmbiguity) {
    // A meeting-like window without a web area spoils a window that would have settled.
    std::vector<WindowSnapshot> snapshots;
    snapshots.push_back(axfix::window("Zoom Meeting", {node("AXButton", "Leave")}));
    snapshots.push_back(web_window("Meet - abc-defg-hij", std::nullopt, {}));
    auto out = scope("org.chromium.Chromium", std::move(snapshots));
    EXPECT_EQ(out.notes, (std::vector<std::string>{std::string(notes::browser_no_web_area),
                                                   std::string(notes::browser_ambiguous)}));
    EXPECT_FALSE(out.scoped.settled);

    // Both windows qualify, and agreeing on the platform does not merge them.
    std::vector<WindowSnapshot> two_teams;
    for (int i = 0; i < 2; ++i)
        two_teams.push_back(web_window("Call", "https://teams.microsoft.com/x", {node("AXButton", "Hang up")}));
    out = scope("com.google.Chrome", std::move(two_teams));
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::browser_ambiguous)});

    // A Zoom title without a control is rejected in a complete snapshot. This one is cut short and
    // the control may be in the part not read, so the result is doubt instead of none.
    std::vector<WindowSnapshot> cut_meeting_title;
    cut_meeting_title.push_back(web_window("Zoom Meeting", std::nullopt, {}, false));
    out = scope("com.google.Chrome", std::move(cut_meeting_title));
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::browser_ambiguous)});

    // Cut short as well, but neither title nor address hints at a meeting, so there is nothing to
    // doubt.
    std::vector<WindowSnapshot> cut_plain;
    cut_plain.push_back(web_window("News", std::nullopt, {}, false));
    out = scope("com.google.Chrome", std::move(cut_plain));
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::browser_none)});
}

TEST(WindowScoping, PageAddress) {
    struct Case {
        const char* what;
        std::optional<std::string> document;
        std::optional<std::string> klass;
        std::optional<std::string> name;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"document address first", "https://meet.google.com/x", "https://a.example/", "https://b.example/",
         "https://meet.google.com/x"},
        {"class attribute", std::nullopt, "https://a.example/", "Page", "https://a.example/"},
        {"name", std::nullopt, std::nullopt, "https://b.example/", "https://b.example/"},
        // Firefox puts the body's class names there: the name still counts.
        {"class names, then the name", std::nullopt, "content", "https://b.example/", "https://b.example/"},
        {"no address in the document", "about:newtab", std::nullopt, "New Tab", std::nullopt},
        {"just http", std::nullopt, std::nullopt, "http", "http"},
        {"too short", std::nullopt, std::nullopt, "htt", std::nullopt},
        {"case as written", std::nullopt, std::nullopt, "HTTPS://x", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<AtspiNode> nodes = {axfix::entry(node("AXWebArea", c.name, false))};
        nodes[0].class_attribute = c.klass;
        nodes[0].document_address = c.document;
        EXPECT_EQ(page_address(nodes), c.address) << c.what;
    }
}

// Firefox keeps a preloaded new-tab page hidden in the call's window: only the page on screen
// counts, ahead of it or behind it in the tree.
TEST(WindowScoping, HiddenPageOfTheWindowNeitherMakesNorUnmakesAMeeting) {
    auto page = [](const char* name, const char* address, bool shown) {
        AtspiNode e = axfix::entry(node("AXWebArea", name, shown));
        e.document_address = address;
        return e;
    };
    // Exactly one of the two pages is placed on screen. The new tab comes first in the tree, so
    // simply taking the first web area would give about:newtab for a window that shows the call.
    auto firefox_window = [&](bool call_shown) {
        WindowSnapshot s = axfix::window("Meet - abc-defg-hij \u2014 Mozilla Firefox", {});
        s.nodes.push_back(page("New Tab", "about:newtab", !call_shown));
        s.nodes.push_back(page("Meet - abc-defg-hij", "https://meet.google.com/abc-defg-hij", call_shown));
        s.nodes.push_back(axfix::entry(node("AXButton", "Leave call", call_shown)));
        return s;
    };
    std::vector<WindowSnapshot> shown;
    shown.push_back(firefox_window(true));
    EXPECT_EQ(page_address(shown.front().nodes), "https://meet.google.com/abc-defg-hij");
    auto out = scope("org.mozilla.firefox", std::move(shown));
    EXPECT_TRUE(out.scoped.settled);
    EXPECT_EQ(out.scoped.platform_hint, static_cast<std::uint8_t>(P::GoogleMeet));
    EXPECT_TRUE(out.notes.empty());

    // The call in a background tab, the new tab in front: no meeting from the hidden page.
    std::vector<WindowSnapshot> hidden;
    hidden.push_back(firefox_window(false));
    // The title has to change too, since its keywords count for the window whichever page is
    // shown.
    hidden.front().title = "New Tab \u2014 Mozilla Firefox";
    // The shown page's about:newtab is no address, and the search does not go on to the hidden
    // Meet page.
    EXPECT_EQ(page_address(hidden.front().nodes), std::nullopt);
    out = scope("org.mozilla.firefox", std::move(hidden));
    EXPECT_FALSE(out.scoped.settled);
    EXPECT_EQ(out.notes, std::vector<std::string>{std::string(notes::browser_none)});
}

// A page read before the browser filled it in is told apart, so the decision can look again.
TEST(WindowScoping, UnfinishedBrowserPage) {
    struct Case {
        const char* what;
        std::optional<std::string> page_name;
        bool busy;
        AxFrame button;
        bool unfinished;
    };
    // A size of -1 means the control has no place yet, while a control scrolled out of view has
    // size 0; only the negative size counts as unfinished.
    const Case cases[] = {
        {"filled in", "Meet - abc-defg-hij", false, {318, 193, 72, 40}, false},
        {"page without a name", std::nullopt, false, {318, 193, 72, 40}, true},
        {"page still loading", "Meet - abc-defg-hij", true, {318, 193, 72, 40}, true},
        {"control not placed yet", "Meet - abc-defg-hij", false, {-1, -1, -1, -1}, true},
        {"control scrolled away", "Meet - abc-defg-hij", false, {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        auto area = node("AXWebArea", c.page_name, true);
        area.busy = c.busy;
        auto leave = node("AXButton", "Leave call");
        leave.frame = c.button;
        std::vector<WindowSnapshot> snapshots;
        snapshots.push_back(axfix::window("Meet - abc-defg-hij \u2014 Mozilla Firefox", {area, leave}));
        snapshots.front().nodes[1].document_address = "https://meet.google.com/abc-defg-hij";
        const auto out = scope("org.mozilla.firefox", std::move(snapshots));
        // Looks for the one note instead of comparing the list, because browser_rules adds it
        // beside whatever outcome it reaches.
        const bool noted = std::ranges::find(out.notes, std::string(notes::browser_unfinished)) != out.notes.end();
        EXPECT_EQ(noted, c.unfinished) << c.what;
    }
}

} // namespace
