// Meeting inspections of the fixture program posing as meeting applications and browsers.
#include "atspi/inspection.h"
#include "atspi/meeting_inspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

#include <unistd.h>

#include "fixture.h"
#include "testing/browser.h"
#include "runtime/thread.h"

namespace {

using namespace atspi_test;
using detect::MeetingAppKind;
using detect::MeetingPlatform;
namespace notes = detect::notes;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test body would run on.
#define SKIP_WITHOUT_ACCESSIBILITY()                                             \
    if (auto why = missing_accessibility()) GTEST_SKIP() << *why

// Climbs the parent links of one process snapshot and starts at the parent, so the test process
// itself does not count as its own descendant. With the test starting bash and bash starting
// sleep, asking for sleep finds bash on the first hop and the test on the second, which gives
// true.
bool descends_from_us(const detect::ProcessTable& table, std::int64_t pid) {
    // The bound ends the climb even if the snapshot's parent links form a loop; a chain longer
    // than 64 hops counts as foreign.
    for (int hops = 0; hops < 64; ++hops) {
        const auto* entry = table.find(pid);
        // A pid absent from the snapshot, or one without a parent, ends the chain before it
        // reached the test, so the process is dropped from the listing.
        if (!entry || !entry->parent) return false;
        if (*entry->parent == getpid()) return true;
        pid = *entry->parent;
    }
    return false;
}

// The real listing of running meeting applications, narrowed to the processes this test
// started (other work on the machine may run its own).
atspi::InspectionOptions ours(std::uint32_t own_pid = 0) {
    atspi::InspectionOptions options;
    options.own_pid = own_pid;
    // own_pid is captured by value because the callback is kept in the options and runs after this
    // function has returned.
    options.list_processes = [own_pid] {
        const auto table = detect::read_process_table();
        // The set is new for each listing, so tests that inspect again and again in a wait loop
        // carry nothing over from an earlier round.
        std::set<std::uint32_t> seen;
        // An own_pid of 0 means that none was given; the test process then stands as the program
        // itself.
        auto rows = detect::list_meeting_app_processes(table, seen, own_pid ? own_pid : getpid());
        std::erase_if(rows, [&](const auto& row) { return !descends_from_us(table, row.pid); });
        return rows;
    };
    return options;
}

// Waits until the fixture's windows are on the bus, so that the inspection sees them whole.
void wait_shown(const Fixture& app, std::size_t windows) {
    auto bus = open_bus();
    // A failed ASSERT returns from this helper only. The test is marked as failed, but its body
    // goes on after the call.
    ASSERT_TRUE(bus);
    ASSERT_EQ(wait_for_windows(*bus, app.pid(), windows).size(), windows);
}

// Makes owned strings that compare directly with a row's notes. The iterator-pair constructor is
// needed because a string_view does not convert to a string implicitly.
std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
    return {items.begin(), items.end()};
}

TEST(Inspection, ZoomMeetingRow) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // The first argument is the name the fixture poses under; in the word list, "window" opens a
    // window and the widgets after it belong to that window.
    Fixture app("zoom", {"window", "Zoom Meeting", "button", "Leave", "label", "Alice is presenting"});
    wait_shown(app, 1);
    const auto rows = atspi::inspect_meeting(ours());
    // This must stay an ASSERT: with no row, the test has to end before rows[0] is read.
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.app_id, "us.zoom.xos");
    EXPECT_EQ(row.process_name, "zoom");
    EXPECT_EQ(row.pid, static_cast<std::uint32_t>(app.pid()));
    EXPECT_EQ(row.platform, MeetingPlatform::Zoom);
    EXPECT_EQ(row.app_kind, MeetingAppKind::native);
    EXPECT_TRUE(row.inspected);
    EXPECT_TRUE(row.is_meeting);
    EXPECT_TRUE(row.presenting);
    EXPECT_EQ(row.title, "Zoom Meeting");
    EXPECT_TRUE(row.notes.empty());
}

// Both cases have a Zoom window with the right title and still make no meeting: in the first the
// leave button is the "off-button" kind, in the second two windows qualify equally and neither is
// chosen. The row stays, with a note giving the reason.
TEST(Inspection, ZoomWithoutUsableEvidence) {
    SKIP_WITHOUT_ACCESSIBILITY();
    struct Case {
        std::vector<std::string> words;
        std::size_t windows;
        std::string_view note;
    };
    const Case cases[] = {
        {{"window", "Zoom Meeting", "off-button", "Leave"}, 1, notes::native_none},
        {{"window", "Zoom Meeting", "button", "Leave", "window", "Zoom Meeting", "button", "Leave"}, 2,
         notes::native_multiple},
    };
    for (const auto& c : cases) {
        // The fixture lives for one round only. The single row expected below relies on the
        // previous round's "zoom" being gone.
        Fixture app("zoom", c.words);
        wait_shown(app, c.windows);
        const auto rows = atspi::inspect_meeting(ours());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].notes, texts({c.note}));
        EXPECT_FALSE(rows[0].is_meeting);
        // The window does have a title, but the row takes none as long as no window was accepted
        // as the meeting.
        EXPECT_EQ(rows[0].title, std::nullopt);
        // Inspected says that the look took place, not that it found a meeting; compare
        // NoAccessibilityBus, where it is false.
        EXPECT_TRUE(rows[0].inspected);
    }
}

TEST(Inspection, SlackHuddles) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // Shared by the first and last blocks below; the middle block leaves out the leave button to
    // show that the label alone does not make a huddle.
    const std::vector<std::string> huddle = {"window", "Slack", "button", "Leave huddle", "label",
                                             "Huddle in design (private channel)"};
    {
        Fixture app("slack", huddle);
        wait_shown(app, 1);
        const auto rows = atspi::inspect_meeting(ours());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].app_id, "com.tinyspeck.slackmacgap");
        EXPECT_EQ(rows[0].process_name, "slack");
        EXPECT_EQ(rows[0].platform, MeetingPlatform::Slack);
        EXPECT_EQ(rows[0].app_kind, MeetingAppKind::native);
        // The title is the channel name cut out of the label: "Huddle in design (private channel)"
        // gives "design", without the lead-in and the bracketed part.
        EXPECT_EQ(rows[0].title, "design");
        EXPECT_TRUE(rows[0].is_meeting);
        EXPECT_FALSE(rows[0].presenting);
        EXPECT_TRUE(rows[0].notes.empty());
    }
    {
        Fixture app("slack", {"window", "Slack", "label", "Huddle in design (private channel)"});
        wait_shown(app, 1);
        const auto rows = atspi::inspect_meeting(ours());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].notes, texts({notes::slack_none}));
    }
    {
        // The word list repeated once gives two complete huddle windows in one process, hence the
        // wait for 2 windows and the count of 2 in the note.
        auto words = huddle;
        words.insert(words.end(), huddle.begin(), huddle.end());
        Fixture app("slack", words);
        wait_shown(app, 2);
        const auto rows = atspi::inspect_meeting(ours());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].notes,
                  std::vector<std::string>{"Slack exposed 2 active Huddle windows; inspection is scoped to none"});
    }
}

TEST(Inspection, BrowserWithWebArea) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // A "web" entry takes two words, the window's title and the page's HTML. The button's visible
    // text is only "X", so its aria-label is what can identify it as the leave button.
    Fixture app("chromium", {"web", "Meet - abc-defg-hij",
                             "<html><head><title>Meet - abc-defg-hij</title></head><body><h1>Standup</h1>"
                             "<button aria-label=\"Leave call\">X</button></body></html>"});
    wait_shown(app, 1);
    std::vector<detect::MeetingWindow> rows;
    // The page's content (in WebKit's web process, embedded under the view's socket) joins the
    // tree a moment after the window.
    const bool in_call = testkit::wait_until(
        [&] {
            // The rows are assigned to the outer variable so that the last attempt is still there
            // for the failure message and the checks after the wait.
            rows = atspi::inspect_meeting(ours());
            return rows.size() == 1 && rows[0].is_meeting;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(in_call) << "the page's leave button never showed; last notes: "
                         << (rows.size() == 1 && !rows[0].notes.empty() ? rows[0].notes.back() : std::string("none"));
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.app_id, "org.chromium.Chromium");
    EXPECT_EQ(row.app_kind, MeetingAppKind::browser);
    EXPECT_EQ(row.platform, MeetingPlatform::GoogleMeet);
    EXPECT_TRUE(row.is_meeting);
    EXPECT_FALSE(row.presenting);
    EXPECT_EQ(row.title, "Meet - abc-defg-hij");
    // The streamed part is evaluated only when the expectation fails, that is when notes has an
    // element, so front() is not called on an empty vector.
    EXPECT_TRUE(row.notes.empty()) << row.notes.front();
}

// The same window and button that make a meeting for "zoom" make none for a browser, where a call
// has to be found in a web area. The two notes are expected in this order.
TEST(Inspection, BrowserWindowWithoutWebArea) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture app("chromium", {"window", "Zoom Meeting", "button", "Leave"});
    wait_shown(app, 1);
    const auto rows = atspi::inspect_meeting(ours());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].notes, texts({notes::browser_no_web_area, notes::browser_ambiguous}));
    EXPECT_EQ(rows[0].app_kind, MeetingAppKind::browser);
    // The platform does not follow the window title: "Zoom Meeting" in a browser without a web
    // area stays plain Web.
    EXPECT_EQ(rows[0].platform, MeetingPlatform::Web);
    EXPECT_FALSE(rows[0].is_meeting);
}

TEST(Inspection, NoAccessibilityBus) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture zoom("zoom", {"window", "Zoom Meeting", "button", "Leave"});
    Fixture browser("chromium", {"window", "News"});
    // Both waits use the real bus, before the options are pointed at the missing socket, so the
    // fixtures are known to be up and only the inspection lacks its bus.
    wait_shown(zoom, 1);
    wait_shown(browser, 1);
    testkit::TempDir dir;
    auto options = ours();
    // A socket nobody listens on: a session bus of the test's own would start an accessibility bus.
    options.session_address = "unix:path=" + (dir / "missing").string();
    auto rows = atspi::inspect_meeting(options);
    // The rows come from the process listing, so an unreachable bus costs their content but not
    // the rows themselves.
    ASSERT_EQ(rows.size(), 2u);
    // Sorting by app_id makes the indexes below independent of the listing's order:
    // "org.chromium.Chromium" comes before "us.zoom.xos".
    std::ranges::sort(rows, {}, &detect::MeetingWindow::app_id);
    EXPECT_EQ(rows[0].app_id, "org.chromium.Chromium");
    EXPECT_EQ(rows[0].app_kind, MeetingAppKind::browser);
    EXPECT_EQ(rows[0].platform, MeetingPlatform::Web);
    EXPECT_EQ(rows[1].app_id, "us.zoom.xos");
    EXPECT_EQ(rows[1].platform, MeetingPlatform::Zoom);
    for (const auto& row : rows) {
        EXPECT_EQ(row.notes, texts({notes::bus_unavailable}));
        EXPECT_FALSE(row.inspected);
        EXPECT_FALSE(row.is_meeting);
        EXPECT_EQ(row.title, std::nullopt);
    }
    // With no processes listed there is nothing to report, so the missing bus does not produce a
    // row of its own.
    options.list_processes = [] { return std::vector<detect::MeetingAppProcess>{}; };
    EXPECT_TRUE(atspi::inspect_meeting(options).empty());
}

TEST(Inspection, ProcessWithoutAccessibleApplication) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // A keyless GTK application beside it must not count as the name match.
    Fixture keyless("quelto-fixture", {"window", "Unrelated"});
    wait_shown(keyless, 1);
    testkit::TempDir dir;
    // Linux takes a process's short name from the file it executes, so running this link gives the
    // name "zoom". By contrast, "exec -a zoom sleep" changes only argv[0] and the short name stays
    // "sleep".
    std::filesystem::create_symlink("/bin/true", dir / "zoom");
    // "zoom" (sleep under that name) with a child of the same name and, after a moment, a
    // zombie "zoom" it never reaps.
    auto top = testkit::Child::spawn(
        {"bash", "-c",
         "(exec -a zoom sleep 60) & (sleep 0.3; exec '" + (dir / "zoom").string() + "') & exec -a zoom sleep 60"});
    // The short-lived child waits 0.3 seconds so that the outer bash has turned into sleep by
    // then. The pid stays the same across exec, and sleep does not wait for children, so the child
    // remains as a zombie under top.
    auto has_zombie = [&] {
        const auto table = detect::read_process_table();
        for (const auto& e : table.entries())
            if (e.parent == top->pid() && e.zombie && e.name == "zoom") return true;
        return false;
    };
    ASSERT_TRUE(testkit::wait_until(has_zombie, std::chrono::seconds(20)));
    const auto rows = atspi::inspect_meeting(ours());
    // Three processes can pass for "zoom" here: the top one, its live child and the zombie. They
    // must come out as one row, that of the top process.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, static_cast<std::uint32_t>(top->pid()));
    EXPECT_EQ(rows[0].process_name, "sleep");
    EXPECT_EQ(rows[0].notes, texts({notes::app_not_matched}));
    // The bus was reachable and was searched, so the row counts as inspected although no
    // application on it belonged to the process.
    EXPECT_TRUE(rows[0].inspected);
    EXPECT_EQ(rows[0].platform, MeetingPlatform::Zoom);
    for (const auto& e : detect::read_process_table().entries())
        if (e.parent == top->pid() && !e.zombie) kill(static_cast<pid_t>(e.pid), SIGKILL);
}

TEST(Inspection, OwnApplicationIsNeverInspected) {
    SKIP_WITHOUT_ACCESSIBILITY();
    // The fixture stands in for this program: its pid is given as the program's own.
    Fixture app("zoom", {"window", "Zoom Meeting", "button", "Leave"});
    wait_shown(app, 1);
    const auto own = static_cast<std::uint32_t>(app.pid());
    // First guard: the listing is told the fixture's pid as its own and leaves it out, so no row
    // appears.
    EXPECT_TRUE(atspi::inspect_meeting(ours(own)).empty());
    auto injected = ours(own);
    // Second guard: this listing returns the own pid on purpose, bypassing the filter above. The
    // row then exists, but the matching must still refuse the fixture's application, although it
    // is on the bus with a complete meeting window.
    injected.list_processes = [own] { return std::vector<detect::MeetingAppProcess>{{"us.zoom.xos", "zoom", own}}; };
    const auto rows = atspi::inspect_meeting(injected);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].notes, texts({notes::app_not_matched}));
}

TEST(Inspection, StoppedApplicationCostsOneTimeout) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture hung("zoom", {"window", "Zoom Meeting", "button", "Leave"});
    Fixture slack("slack", {"window", "Slack", "button", "Leave huddle", "label", "Huddle in design"});
    wait_shown(hung, 1);
    wait_shown(slack, 1);
    // Stopped only after both fixtures are shown, since a stopped process answers no calls. Its
    // bus connection stays open, so calls to it run into their time-out instead of failing at
    // once.
    hung.child().kill(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    auto rows = atspi::inspect_meeting(ours());
    const auto took = std::chrono::steady_clock::now() - started;
    // Resumed before the first ASSERT, so that a failing check cannot end the test with the
    // process still stopped.
    hung.child().kill(SIGCONT);
    std::printf("inspection with a stopped application took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_EQ(rows.size(), 2u);
    std::ranges::sort(rows, {}, &detect::MeetingWindow::app_id);
    // "com.tinyspeck.slackmacgap" sorts before "us.zoom.xos". Slack's full result shows that the
    // stopped neighbour did not spoil the inspection of the application that still answers.
    EXPECT_EQ(rows[0].platform, MeetingPlatform::Slack);
    EXPECT_EQ(rows[0].title, "design");
    EXPECT_EQ(rows[1].app_id, "us.zoom.xos");
    // Cut by the time-out, its window is an incomplete look, said so before the outcome.
    EXPECT_EQ(rows[1].notes, (std::vector<std::string>{notes::snapshot_incomplete(), std::string(notes::native_none)}));
    EXPECT_LT(took, std::chrono::seconds(25)) << "one stopped application must not hold the inspection to its deadline";
}

TEST(Inspection, RequestedThroughTheWorker) {
    SKIP_WITHOUT_ACCESSIBILITY();
    Fixture app("zoom", {"window", "Zoom Meeting", "button", "Leave"});
    wait_shown(app, 1);
    // Asked from its own thread below. Other seats and other work on the machine run programs
    // of these names too: the inspection looks only at this test's.
    atspi::InspectionWorker worker([] { return false; }, [](const qrt::CancelToken& stop) {
        auto options = ours();
        // Passes the worker's token on, so that cancelling the worker also reaches an inspection
        // already running.
        options.stop = stop;
        return atspi::inspect_meeting(options);
    });
    std::vector<detect::MeetingWindow> rows;
    // The join comes before rows is read: the asking thread writes it by reference, and the join
    // makes that write visible here.
    qrt::spawn_named("asker", [&] { rows = worker.request(); }).join();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, static_cast<std::uint32_t>(app.pid()));
    EXPECT_TRUE(rows[0].is_meeting);
    EXPECT_EQ(rows[0].title, "Zoom Meeting");
}

// A real browser showing a Meet call page: one browser row, a Google Meet meeting. The
// browser joins the accessibility bus through its environment here (the desktop's switch is
// the rig's, shared by every test).
void expect_meet_row(testkit::BrowserKind kind, const std::string& app_id) {
    // The skip returns from this helper only, which is enough as long as the calling tests do
    // nothing after the call.
    if (auto why = testkit::missing_browser(kind)) GTEST_SKIP() << *why;
    testkit::TempDir folder;
    const auto page = folder / "meet.html";
    testkit::write_file(page, "<html><head><title>Meet - abc-defg-hij</title></head><body><h1>Standup</h1>"
                              "<button aria-label=\"Leave call\">X</button></body></html>");
    auto browser = testkit::Browser::open(kind, "file://" + page.string(), folder.path(),
                                          {{"GNOME_ACCESSIBILITY", "1"}, {"NO_AT_BRIDGE", std::nullopt}});
    ASSERT_TRUE(browser);
    std::vector<detect::MeetingWindow> rows;
    const bool found = testkit::wait_until(
        [&] {
            rows = atspi::inspect_meeting(ours());
            return rows.size() == 1 && rows[0].is_meeting;
        },
        std::chrono::seconds(90));
    // Tells the failures apart: "no row" when the browser was not listed, otherwise the row's last
    // note, or nothing if it has none.
    ASSERT_TRUE(found) << (rows.empty() ? std::string("no row") : rows[0].notes.empty() ? "" : rows[0].notes.back());
    EXPECT_EQ(rows[0].app_id, app_id);
    EXPECT_EQ(rows[0].app_kind, MeetingAppKind::browser);
    EXPECT_EQ(rows[0].platform, MeetingPlatform::GoogleMeet);
}

TEST(Inspection, ChromiumGoogleMeetRow) {
    SKIP_WITHOUT_ACCESSIBILITY();
    expect_meet_row(testkit::BrowserKind::chromium, "org.chromium.Chromium");
}

TEST(Inspection, FirefoxGoogleMeetRow) {
    SKIP_WITHOUT_ACCESSIBILITY();
    expect_meet_row(testkit::BrowserKind::firefox, "org.mozilla.firefox");
}

} // namespace
