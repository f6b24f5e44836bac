/*
 * Drives AgendaApp against real shared state, with the outside world replaced: cards land in a
 * vector, links in a file written by a fake opener, and time comes from a manual clock or a chosen
 * wall time. Two tests call agenda_tick directly with the app's hooks, one runs the real thread,
 * and one covers the tray's reads and labels. A fixture must outlive its hooks, since they refer
 * back to it.
 */
#include "app_agenda/agenda_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_state.h"
#include "testing/rig.h"

namespace {

using namespace std::chrono;
using qagenda::Event;

// A fake xdg-open first on PATH that appends each target to a file.
struct FakeOpener {
    testkit::TempDir dir;
    // Optional because PATH can only be changed once the script exists in dir; declared after dir,
    // it is also destroyed first.
    std::optional<testkit::ScopedEnv> path;

    FakeOpener() {
        std::filesystem::create_directories(dir / "bin");
        auto script = dir / "bin/xdg-open";
        testkit::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
        chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        path.emplace(testkit::EnvChanges{{"PATH", (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin")}});
    }
    std::string opened() const {
        auto file = dir / "opened";
        // No file yet means that nothing has been opened, so callers can poll this.
        return std::filesystem::exists(file) ? testkit::read_file(file) : "";
    }
};

struct Program {
    std::shared_ptr<quelto::AppState> state = std::make_shared<quelto::AppState>();
    std::shared_ptr<qagenda::AgendaState> agenda = std::make_shared<qagenda::AgendaState>();
    std::vector<qagenda::SoonCard> cards;
    bool accept = true;
    bool card_pending = false;
    qagenda::WallTime now = *qagenda::parse_date_time("2026-03-02T09:00:00Z");

    quelto::ShowSoonCard show_soon = [this](const qagenda::SoonCard& card) {
        if (accept) cards.push_back(card);
        return accept;
    };
    // Declared after state, agenda and show_soon because initialisers run in declaration order and
    // this one copies them. The lambdas hold this, so a Program must stay where it was built.
    quelto::AgendaApp app{state, agenda, [this] { return card_pending; }, show_soon, [] { return false; }};
    Event event(std::string id, seconds ahead, std::string url) {
        Event e;
        e.id = std::move(id);
        e.name = "Standup";
        e.start = now + ahead;
        e.end = e.start + minutes(30);
        e.url = std::move(url);
        return e;
    }
};

TEST(AgendaApp, TickReadsTheApplicationsStateAndSettings) {
    FakeOpener opener;
    Program p;
    qrt::ManualClock clock;
    auto hooks = p.app.tick_hooks(clock, [&p] { return p.now; });
    // One event starts in 45 seconds and should raise a card; the other began 30 seconds ago and
    // should be joined automatically.
    qagenda::replace_agenda(*p.agenda,
                            {p.event("soon", seconds(45), "https://meet.example.com/soon"),
                             p.event("begun", seconds(-30), "HTTPS://Meet.Example.com")},
                            1);

    // A pending card holds the reminder back; auto_join is off by default.
    p.card_pending = true;
    qagenda::agenda_tick(*p.agenda, hooks);
    EXPECT_TRUE(p.cards.empty());
    EXPECT_TRUE(p.agenda->opened.empty());

    p.card_pending = false;
    {
        auto s = p.state->settings_state.lock();
        s->auto_join = true;
        s->auto_notes = true;
    }
    // Settings changed between two ticks reach the same hooks, with no new tick_hooks call.
    qagenda::agenda_tick(*p.agenda, hooks);
    ASSERT_EQ(p.cards.size(), 1u);
    EXPECT_EQ(p.cards[0].event_id, "soon");
    EXPECT_EQ(p.cards[0].minutes, 1u);
    // The opener runs as a separate process, so its output file may appear after the tick returns.
    ASSERT_TRUE(testkit::wait_until([&] { return !opener.opened().empty(); }, 30s));
    // The exact match shows a single opening, with scheme and host in lower case and the bare
    // address given a trailing slash.
    EXPECT_EQ(opener.opened(), "https://meet.example.com/\n");
    std::lock_guard lock(p.agenda->mutex);
    ASSERT_TRUE(p.agenda->joined) << "auto_notes remembers the meeting";
    EXPECT_EQ(p.agenda->joined->id, "begun");
    EXPECT_EQ(p.agenda->joined_until, clock.now() + seconds(600));
}

TEST(AgendaApp, RemindersOffAndDetectionOff) {
    Program p;
    qrt::ManualClock clock;
    auto hooks = p.app.tick_hooks(clock, [&p] { return p.now; });
    qagenda::replace_agenda(*p.agenda, {p.event("a", seconds(30), "")}, 0);
    p.state->settings_state.lock()->remind_before_mins = 0;
    qagenda::agenda_tick(*p.agenda, hooks);
    // Zero minutes turns reminders off before the event is marked, so a later tick can still
    // consider it.
    EXPECT_TRUE(p.agenda->reminded.empty());
    {
        auto s = p.state->settings_state.lock();
        s->remind_before_mins = 1;
        s->detect_meetings = false;
    }
    qagenda::agenda_tick(*p.agenda, hooks);
    EXPECT_TRUE(p.cards.empty());
    // With detection off no card appears, yet the event counts as reminded.
    EXPECT_TRUE(p.agenda->reminded.contains("a"));
}

TEST(AgendaApp, TickerThreadTicksAndStops) {
    Program p;
    qrt::ManualClock clock;
    p.now = qagenda::system_wall_time(); // the ticker's wall clock: a day ahead gives it something to tick for
    qagenda::replace_agenda(*p.agenda, {p.event("a", seconds(3600 * 24), "")}, 0);
    auto start = clock.now();
    {
        auto ticker = p.app.start_ticker(clock);
        // Waits until the thread sleeps, since advancing the clock earlier would race with its
        // first deadline.
        ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(30000)));
        EXPECT_EQ(clock.next_deadline(), start + seconds(15));
        clock.advance(seconds(15));
        // After its tick the thread sleeps toward the next one.
        EXPECT_TRUE(testkit::wait_until([&] { return clock.next_deadline() == start + seconds(30); }, 30s));
    } // stopped and joined here
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AgendaApp, ReadsForTheTray) {
    Program p;
    // No value means nothing reported yet, unlike the zero that replace_agenda stores below.
    EXPECT_EQ(p.app.connected_calendars(), std::nullopt);
    auto now = qagenda::system_wall_time();
    Event ended, running;
    ended.id = "ended";
    ended.end = now - seconds(1);
    running.id = "running";
    running.name = "Review";
    running.start = now - minutes(5);
    running.end = now + hours(1);
    running.bot = true;
    qagenda::replace_agenda(*p.agenda, {ended, running}, 0);
    auto up = p.app.upcoming_events(3);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].id, "running");
    EXPECT_EQ(p.app.connected_calendars(), 0u);
    EXPECT_EQ(quelto::format_event_label(up[0], "en"), "\u2022  Review \u00B7 Quelto bot joining");
    EXPECT_EQ(quelto::format_event_label(up[0], "vi"), "\u2022  Review \u00B7 Bot Quelto s\u1EBD tham gia");
}

} // namespace
