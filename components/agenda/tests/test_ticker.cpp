/*
 * Tests the ticker in three layers. Single ticks run against World, whose fields stand for the
 * rest of the program and whose hooks record cards and opened links. Opening a link is tested
 * directly with an AgendaState, a manual clock and a callback that collects the addresses. The
 * loop runs on its own thread while the test moves the manual clock, waiting for the loop to go to
 * sleep before each step so that no deadline is set late.
 */
#include "agenda/ticker.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using qagenda::Event;
using qagenda::WallTime;

// The program's side of the ticker, as plain values a test sets.
struct World {
    // A fixed time that moves only when a test moves it, so distances to a start are exact.
    WallTime now = WallTime(sys_days(year(2026) / 3 / 2) + hours(9));
    bool pending = false;
    qagenda::ReminderSettings reminders;
    bool recording = false;
    // False plays a card that could not be shown: show_soon then returns false and records
    // nothing.
    bool accept = true;
    bool auto_join = false;
    bool auto_notes = false;
    std::vector<qagenda::SoonCard> cards;
    // The event's id and the remember flag of each request to open a link; no address is looked up
    // here.
    std::vector<std::pair<std::string, bool>> opened;
    qagenda::AgendaState state;

    // The hooks hold a pointer to this World, so it must outlive them and not be moved. They read
    // the fields when called, so a test can change a value between ticks.
    qagenda::TickHooks hooks() {
        qagenda::TickHooks h;
        h.card_pending = [this] { return pending; };
        h.reminder_settings = [this] { return reminders; };
        h.is_recording = [this] { return recording; };
        h.show_soon = [this](const qagenda::SoonCard& c) {
            if (!accept) return false;
            cards.push_back(c);
            // A shown card stays pending until the test clears it, so a test that expects a second
            // card has to reset pending first.
            pending = true;
            return true;
        };
        h.auto_join = [this] { return auto_join; };
        h.auto_notes = [this] { return auto_notes; };
        h.open_meeting_link = [this](std::string_view id, bool remember) { opened.emplace_back(id, remember); };
        h.wall = [this] { return now; };
        return h;
    }
    void tick() { qagenda::agenda_tick(state, hooks()); }
    void set(std::vector<Event> events) { qagenda::replace_agenda(state, std::move(events), 1); }
};

// A meeting of thirty minutes without a bot, with its name and address derived from the id so that
// results can be traced back to it.
Event starting(std::string id, WallTime start) {
    Event e;
    e.id = id;
    e.name = "Meeting " + id;
    e.platform_label = "Zoom";
    e.start = start;
    e.end = start + minutes(30);
    e.url = "https://meet.example.com/" + id;
    return e;
}

struct SoonCase {
    const char* name;
    nanoseconds ahead; // start minus now at the tick
    int minutes;       // 0: no card
};

// Pins both edges of the default reminder: 60 s ahead is inside and 75 s is not, and a start half
// a second ago still gets a card while one 1.5 s ago does not. Outside the window the event is not
// marked either, so a later tick can still remind.
TEST(Soon, Window) {
    const SoonCase cases[] = {
        {"45s ahead", seconds(45), 1},   {"75s ahead waits", seconds(75), 0},
        {"60s ahead", seconds(60), 1},   {"0.9s ahead", milliseconds(900), 1},
        {"0.5s ago", milliseconds(-500), 1}, {"1.5s ago", milliseconds(-1500), 0},
    };
    for (const auto& c : cases) {
        World w;
        w.set({starting("a", w.now + c.ahead)});
        w.tick();
        if (c.minutes == 0) {
            EXPECT_TRUE(w.cards.empty()) << c.name;
            EXPECT_FALSE(w.state.reminded.contains("a")) << c.name;
        } else {
            ASSERT_EQ(w.cards.size(), 1u) << c.name;
            EXPECT_EQ(w.cards[0].minutes, static_cast<std::uint32_t>(c.minutes)) << c.name;
            EXPECT_EQ(w.cards[0].event_id, "a");
            EXPECT_EQ(w.cards[0].platform_label, "Zoom");
            EXPECT_EQ(w.cards[0].name, "Meeting a");
            EXPECT_TRUE(w.state.reminded.contains("a"));
        }
    }
}

// One period of fifteen seconds brings 75 s down to 60 s, inside the window. At the third tick the
// start is still 45 s ahead and no card is pending, so only the mark prevents a second card.
TEST(Soon, SeventyFiveSecondsAheadComesAtALaterTick) {
    World w;
    w.set({starting("a", w.now + seconds(75))});
    w.tick();
    EXPECT_TRUE(w.cards.empty());
    w.now += qagenda::tick_period;
    w.tick();
    ASSERT_EQ(w.cards.size(), 1u);
    EXPECT_EQ(w.cards[0].minutes, 1u);
    w.pending = false;
    w.now += qagenda::tick_period;
    w.tick();
    EXPECT_EQ(w.cards.size(), 1u) << "reminded once";
}

// Rounding goes up, so 61 s is 2 minutes, and anything below a minute, negative included, gives 1.
// Results too large for 32 bits stop at 4294967295.
TEST(Soon, MinutesRoundUpAndSaturate) {
    EXPECT_EQ(qagenda::card_minutes(-1), 1u);
    EXPECT_EQ(qagenda::card_minutes(0), 1u);
    EXPECT_EQ(qagenda::card_minutes(60), 1u);
    EXPECT_EQ(qagenda::card_minutes(61), 2u);
    EXPECT_EQ(qagenda::card_minutes(120), 2u);
    EXPECT_EQ(qagenda::card_minutes(std::numeric_limits<std::int64_t>::max() - 100), 4294967295u);
    World w;
    // The largest setting, about 2.6e20 ns, does not fit in 64-bit nanoseconds, so the window has
    // to be compared in a coarser unit.
    w.reminders.remind_before_mins = 4294967295u;
    w.set({starting("far", w.now + hours(24 * 365 * 100))});
    w.tick();
    ASSERT_EQ(w.cards.size(), 1u);
    EXPECT_EQ(w.cards[0].minutes, 52560000u); // 876,000 hours
}

// A pending card only postpones: the event stays unmarked, and its card comes as soon as the other
// one is gone.
TEST(Soon, PendingCardMarksNothing) {
    World w;
    w.pending = true;
    w.set({starting("a", w.now + seconds(45))});
    w.tick();
    EXPECT_TRUE(w.cards.empty());
    EXPECT_TRUE(w.state.reminded.empty());
    w.pending = false;
    w.tick();
    EXPECT_EQ(w.cards.size(), 1u);
}

TEST(Soon, RecordingOrDetectionOffMarksWithoutCard) {
    // Variant 0 turns recording on and variant 1 turns detection off. Both use the reminder up:
    // the event is marked without a card, and restoring the settings does not bring one back.
    for (int variant = 0; variant < 2; ++variant) {
        World w;
        (variant == 0 ? w.recording : w.reminders.detect_meetings) = variant == 0;
        w.set({starting("a", w.now + seconds(45))});
        w.tick();
        EXPECT_TRUE(w.cards.empty());
        EXPECT_TRUE(w.state.reminded.contains("a"));
        w.recording = false;
        w.reminders.detect_meetings = true;
        w.tick();
        EXPECT_TRUE(w.cards.empty()) << "never a card later";
    }
}

// Unlike detection being off, a setting of zero marks nothing, even with the start 0.1 s away.
TEST(Soon, ZeroMinutesSwitchesRemindersOff) {
    World w;
    w.reminders.remind_before_mins = 0;
    w.set({starting("a", w.now + milliseconds(100))});
    w.tick();
    EXPECT_TRUE(w.cards.empty());
    EXPECT_TRUE(w.state.reminded.empty());
}

// With joining on, the begun event would be opened if it were not the bot's, so the flag alone
// accounts for the empty results.
TEST(Soon, BotEventGetsNothing) {
    World w;
    w.auto_join = true;
    auto soon = starting("soon", w.now + seconds(30));
    auto begun = starting("begun", w.now - seconds(30));
    soon.bot = begun.bot = true;
    w.set({soon, begun});
    w.tick();
    EXPECT_TRUE(w.cards.empty());
    EXPECT_TRUE(w.opened.empty());
    EXPECT_TRUE(w.state.reminded.empty());
}

// The mark is set only when show_soon returns true. After a refusal the next tick tries again,
// here with the start 30 s ahead and so still in the window.
TEST(Soon, RefusedCardIsShownAtTheNextTick) {
    World w;
    w.accept = false;
    w.set({starting("a", w.now + seconds(45))});
    w.tick();
    EXPECT_TRUE(w.cards.empty());
    EXPECT_FALSE(w.state.reminded.contains("a"));
    w.accept = true;
    w.now += qagenda::tick_period;
    w.tick();
    ASSERT_EQ(w.cards.size(), 1u);
    EXPECT_EQ(w.cards[0].event_id, "a");
}

// A tick shows at most one card, and events with equal starts go in list order. The second stays
// unmarked while the first card is pending and gets its turn afterwards, 25 s before its start.
TEST(Soon, FirstInListOfTwoAtOneStart) {
    World w;
    w.set({starting("first", w.now + seconds(40)), starting("second", w.now + seconds(40))});
    w.tick();
    ASSERT_EQ(w.cards.size(), 1u);
    EXPECT_EQ(w.cards[0].event_id, "first");
    w.tick(); // card still pending
    EXPECT_EQ(w.cards.size(), 1u);
    w.pending = false;
    w.now += qagenda::tick_period;
    w.tick();
    ASSERT_EQ(w.cards.size(), 2u);
    EXPECT_EQ(w.cards[1].event_id, "second");
}

// Marks are kept by id and survive replace_agenda, so delivering the same list again neither shows
// a second card for a nor opens b twice.
TEST(Soon, SameListAgainRepeatsNothing) {
    World w;
    w.auto_join = true;
    std::vector<Event> list = {starting("a", w.now + seconds(45)), starting("b", w.now - seconds(10))};
    w.set(list);
    w.tick();
    w.pending = false;
    w.set(list);
    w.tick();
    EXPECT_EQ(w.cards.size(), 1u);
    EXPECT_EQ(w.opened.size(), 1u);
}

// Over the five ticks the recent meeting goes from 100 s to 104 s after its start, inside the 120
// s window throughout, so the single opening is due to the mark. The old one is outside from the
// first tick.
TEST(AutoJoin, OpensOnceWithinTwoMinutes) {
    World w;
    w.auto_join = true;
    w.auto_notes = true;
    w.set({starting("old", w.now - seconds(125)), starting("recent", w.now - seconds(100))});
    for (int i = 0; i < 5; ++i) {
        w.tick();
        w.now += seconds(1);
    }
    ASSERT_EQ(w.opened.size(), 1u);
    EXPECT_EQ(w.opened[0], (std::pair<std::string, bool>{"recent", true}));
    EXPECT_FALSE(w.state.opened.contains("old"));
}

// Here recording does not use the event up, unlike with cards: nothing is marked, and the meeting
// opens at the first tick after recording ends.
TEST(AutoJoin, OffOrRecordingOpensNothing) {
    World w;
    w.set({starting("a", w.now - seconds(10))});
    w.tick();
    w.auto_join = true;
    w.recording = true;
    w.tick();
    EXPECT_TRUE(w.opened.empty());
    EXPECT_TRUE(w.state.opened.empty());
    w.recording = false;
    w.tick();
    ASSERT_EQ(w.opened.size(), 1u);
    EXPECT_FALSE(w.opened[0].second) << "auto_notes off: not remembered";
}

struct LinkCase {
    const char* url;
    const char* opened; // nullptr: nothing
};

// Accepted addresses are opened in normalised form: scheme and host in lower case, "/" for an
// empty path, %3a as %3A. Other schemes and texts that are no address open nothing.
TEST(MeetingLink, SchemesAndRemember) {
    const LinkCase cases[] = {
        {"HTTPS://Meet.Example.com", "https://meet.example.com/"},
        {"http://meet.example.com/a?pwd=1", "http://meet.example.com/a?pwd=1"},
        {"zoommtg://zoom.us/join?confno=123", "zoommtg://zoom.us/join?confno=123"},
        {"msteams:/l/meetup-join/19%3ameeting", "msteams:/l/meetup-join/19%3Ameeting"},
        {"ftp://files.example.com/x", nullptr},
        {"file:///etc/passwd", nullptr},
        {"mailto:a@example.com", nullptr},
        {"not a link", nullptr},
        {"", nullptr},
    };
    qrt::ManualClock clock;
    for (const auto& c : cases) {
        qagenda::AgendaState state;
        Event e;
        e.id = "m";
        e.url = c.url;
        qagenda::replace_agenda(state, {e}, 0);
        std::vector<std::string> opened;
        qagenda::open_meeting_link(state, "m", true, clock,
                                   [&](std::string_view url) { opened.emplace_back(url); });
        if (c.opened) {
            ASSERT_EQ(opened.size(), 1u) << c.url;
            EXPECT_EQ(opened[0], c.opened);
        } else {
            EXPECT_TRUE(opened.empty()) << c.url;
        }
        // The meeting is remembered even when its address was refused, for 600 s on the clock,
        // which stands still in this test.
        ASSERT_TRUE(state.joined) << c.url;
        EXPECT_EQ(state.joined->id, "m");
        EXPECT_EQ(state.joined_until, clock.now() + seconds(600));
    }
}

TEST(MeetingLink, FirstOfTheIdAndUnknownIds) {
    qrt::ManualClock clock;
    qagenda::AgendaState state;
    Event a, b;
    a.id = b.id = "dup";
    a.url = "https://a.example/";
    b.url = "https://b.example/";
    qagenda::replace_agenda(state, {a, b}, 0);
    std::vector<std::string> opened;
    auto open = [&](std::string_view url) { opened.emplace_back(url); };
    // An unknown id neither opens nor remembers anything, although remember is true.
    qagenda::open_meeting_link(state, "nope", true, clock, open);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(state.joined);
    // Of two events with the same id, the first in the list supplies the address.
    qagenda::open_meeting_link(state, "dup", false, clock, open);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://a.example/");
    EXPECT_FALSE(state.joined) << "without remember";
}

TEST(Loop, TicksEveryFifteenSecondsUntilStopped) {
    qrt::ManualClock clock;
    World w;
    std::atomic<int> ticks{0};
    auto hooks = w.hooks();
    // Counts ticks through the first hook of each tick; the rest sees an empty agenda.
    hooks.card_pending = [&] {
        ++ticks;
        return true;
    };
    hooks.auto_join = [] { return false; };
    w.set({starting("later", w.now + hours(1))}); // something a tick could act on
    auto start = clock.now();
    // Declared after everything it refers to, so it is destroyed first. Should an ASSERT leave the
    // test early, the jthread's destructor requests a stop and joins while the clock, World and
    // hooks still exist.
    std::jthread loop([&](std::stop_token stop) { qagenda::run_agenda_loop(w.state, hooks, clock, stop); });
    // The loop must be asleep before the clock moves; otherwise it would work out its deadline
    // from the later time.
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(30)));
    EXPECT_EQ(clock.next_deadline(), start + seconds(15));
    clock.advance(seconds(14));
    EXPECT_EQ(ticks.load(), 0);
    clock.advance(seconds(1));
    // The tick runs on the loop's thread, so its count is polled, for at most 3000 times 10 ms of
    // real time, or 30 s.
    for (int i = 0; i < 3000 && ticks.load() < 1; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(ticks.load(), 1);
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(30)));
    EXPECT_EQ(clock.next_deadline(), start + seconds(30));
    // The stop arrives during a sleep whose deadline is never reached. The join returns only if
    // the request itself ends that sleep, and no further tick may follow.
    loop.request_stop();
    loop.join();
    EXPECT_EQ(ticks.load(), 1);
}

// The join window includes its edge: 120 s after the start a tick could still act, at 121 s it
// could not. Bot events do not count, and a start hours ahead does.
TEST(Loop, ATickCouldActOnlyUntilTheJoinWindowOfTheLastEventPassed) {
    World w;
    EXPECT_FALSE(qagenda::tick_could_act(w.state, w.now)) << "no events";
    auto bot = starting("bot", w.now + hours(1));
    bot.bot = true;
    w.set({bot});
    EXPECT_FALSE(qagenda::tick_could_act(w.state, w.now)) << "a bot's meeting only";
    w.set({bot, starting("e", w.now - seconds(120))});
    EXPECT_TRUE(qagenda::tick_could_act(w.state, w.now)) << "began 120 s ago: still in the join window";
    EXPECT_FALSE(qagenda::tick_could_act(w.state, w.now + seconds(1))) << "121 s ago";
    EXPECT_TRUE(qagenda::tick_could_act(w.state, w.now - hours(5))) << "long before";
}

// Nothing to act on: the loop sleeps without a deadline; a new list brings the ticks back, the
// first 15 s after it, and once the meeting is past the join window the loop sleeps again.
TEST(Loop, SleepsWhileNoTickCouldActAndWakesOnANewList) {
    qrt::ManualClock clock;
    World w;
    std::atomic<int> ticks{0};
    // World's now is a plain field, and here the time changes while the loop's thread reads it, so
    // the wall hook is replaced by one that reads an atomic.
    std::atomic<std::int64_t> wall_ns{w.now.time_since_epoch().count()};
    auto hooks = w.hooks();
    hooks.card_pending = [&] {
        ++ticks;
        return true;
    };
    hooks.auto_join = [] { return false; };
    hooks.wall = [&] { return WallTime(nanoseconds(wall_ns.load())); };
    std::jthread loop([&](std::stop_token stop) { qagenda::run_agenda_loop(w.state, hooks, clock, stop); });
    // Compares the whole list of deadlines, so it holds only when the loop is the one sleeper and
    // sleeps until exactly this time.
    auto sleeps_until = [&](qrt::Instant deadline) {
        return testkit::wait_until([&] { return clock.deadlines() == std::vector<qrt::Instant>{deadline}; }, seconds(30));
    };
    ASSERT_TRUE(sleeps_until(qrt::never));
    // The manual clock stands still while the list is replaced, so the first tick is due exactly
    // 15 s after this value, counted from the new list and not from the loop's start.
    auto changed_at = clock.now();
    w.set({starting("soon", w.now + seconds(30))});
    ASSERT_TRUE(sleeps_until(changed_at + seconds(15)));
    clock.advance(seconds(15));
    ASSERT_TRUE(sleeps_until(changed_at + seconds(30)));
    EXPECT_EQ(ticks.load(), 1);
    // Wall time moves before the clock does, so the second tick already sees the meeting 121 s
    // past its start: 151 s minus the 30 s it was ahead.
    wall_ns += duration_cast<nanoseconds>(seconds(151)).count(); // the meeting began 121 s ago
    clock.advance(seconds(15));
    ASSERT_TRUE(sleeps_until(qrt::never));
    EXPECT_EQ(ticks.load(), 2);
    loop.request_stop();
    loop.join();
}

} // namespace
