/*
 * Checks the floating recorder from the inside out: single turns against a fake port, then the
 * loop thread on a manual clock, then the address filter and the window placement. A turn reads
 * the recording state first, compares it with what the previous turn saw, and goes on to the
 * setting, the focus and the windows only while something records. Its results are calls on the
 * port and changes to the shared RecorderFlags, so the fakes log both questions and actions. The
 * loop tests wait until the loop is asleep before they move the clock, which keeps them free of
 * real delays.
 */
#include "page/floater.h"
#include "page/recorder_window.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// The windows and state of one turn, and what the turn did to them.
struct FakePort final : FloaterPort {
    bool is_recording = true;
    bool setting = true;
    bool active = true;
    std::optional<bool> focused = false; // nothing: no main window
    bool recorder = false;
    std::optional<bool> visible;          // nothing: the question got no answer
    // Questions in the order they were put, over all turns run on this port. A question that is
    // missing here was not asked.
    std::vector<std::string> asked;
    // Actions only, kept apart from the questions so that a case can expect an empty list although
    // much was read.
    std::vector<std::string> done;

    // The comma operator logs the question first and then gives the field as the answer; the other
    // questions below work the same way.
    bool recording() override { return note("recording"), is_recording; }
    bool floating_recorder() override { return note("setting"), setting; }
    bool meeting_app_active() override { return note("meeting app"), active; }
    std::optional<bool> main_focused() override { return note("main focus"), focused; }
    bool recorder_exists() override { return note("recorder"), recorder; }
    std::optional<bool> recorder_visible() override { return note("visible"), visible; }
    void show_recorder() override { done.push_back("show"); }
    void hide_recorder() override { done.push_back("hide"); }
    void close_recorder() override { done.push_back("close"); }
    void ask_page_to_open() override { done.push_back("pip_open"); }
    void note(const char* what) { asked.emplace_back(what); }
};

// A plain, comparable copy of three of the RecorderFlags. The fourth, closing, is left out because
// the cases check it on its own.
struct Flags {
    bool pinned = false, dismissed = false, from_main = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// One row of the table: the state before a turn, the port it runs on, and the actions and flags
// expected after it.
struct TurnCase {
    const char* name;
    bool was_recording; // what the previous turn saw
    FakePort port;
    Flags before;
    std::vector<std::string> done;
    Flags after;
};

// Builds a port for a table row. FakePort has virtual functions and so is no aggregate, which
// rules out a braced list of its fields. The neighbouring bools convert silently when swapped, so
// keep to the column order noted above the table; the meeting app comes last here but third in the
// struct.
FakePort port(bool recording, bool setting, std::optional<bool> focused, bool recorder, std::optional<bool> visible,
              bool active) {
    FakePort p;
    p.is_recording = recording;
    p.setting = setting;
    p.focused = focused;
    p.recorder = recorder;
    p.visible = visible;
    p.active = active;
    return p;
}

// Fits both optional columns with different meanings: no main window in the focus column, no
// answer in the visibility column.
constexpr auto none = std::nullopt;
const Flags clear{};
const Flags pinned{true, false, false};
const Flags dismissed{false, true, false};
const Flags from_main{false, false, true};
// The start and end cases begin with this and expect from_main, which shows that the reset drops
// the pin and the dismissal but keeps the third flag.
const Flags all{true, true, true};

// recording, setting, main focus, recorder exists, recorder visible, meeting app active
const TurnCase turn_cases[] = {
    {"no recording: nothing", false, port(false, true, false, true, true, true), all, {}, all},
    {"recording starts: pin and dismissal forgotten", false, port(true, true, true, false, none, true), all, {},
     from_main},
    {"recording ends: flags reset, window untouched", true, port(false, true, false, true, true, false), all, {},
     from_main},
    {"setting off: nothing", true, port(true, false, false, false, none, true), from_main, {}, from_main},
    {"main unfocused, meeting app, no recorder: pip_open", true, port(true, true, false, false, none, true), from_main,
     {"pip_open"}, clear},
    {"no main window counts as unfocused", true, port(true, true, none, false, none, true), from_main, {"pip_open"},
     clear},
    {"hidden recorder shown again", true, port(true, true, false, true, false, true), clear, {"show"}, clear},
    {"visible recorder left alone", true, port(true, true, false, true, true, true), clear, {}, clear},
    {"meeting app gone: hidden, not closed", true, port(true, true, false, true, true, false), clear, {"hide"},
     clear},
    {"meeting app gone, already hidden: nothing", true, port(true, true, false, true, false, false), clear, {},
     clear},
    {"dismissed: no pip_open", true, port(true, true, false, false, none, true), dismissed, {}, dismissed},
    {"dismissed: a visible recorder is hidden", true, port(true, true, false, true, true, true), dismissed, {"hide"},
     dismissed},
    {"main focused: recorder closed", true, port(true, true, true, true, true, true), clear, {"close"}, clear},
    {"main focused, no recorder: nothing", true, port(true, true, true, false, none, true), clear, {}, clear},
    {"main focused, opened from main: left open", true, port(true, true, true, true, true, true), from_main, {},
     from_main},
    {"pinned: hidden recorder shown while main focused", true, port(true, true, true, true, false, false), pinned,
     {"show"}, pinned},
    {"pinned: visible recorder kept without a meeting app", true, port(true, true, false, true, true, false), pinned,
     {}, pinned},
    {"pinned, no recorder: no pip_open", true, port(true, true, false, false, none, true), pinned, {}, pinned},
    {"visibility unanswered: no show", true, port(true, true, false, true, none, true), clear, {}, clear},
    {"visibility unanswered: no hide", true, port(true, true, false, true, none, false), clear, {}, clear},
    {"visibility unanswered while pinned: no show", true, port(true, true, false, true, none, true), pinned, {},
     pinned},
};

// Each case gets fresh flags and a fresh FloaterTurns, which counts as having seen no recording,
// so no case depends on its place in the table.
TEST(FloaterTurn, EachCaseDoesWhatTheWindowsAndFlagsCallFor) {
    for (const auto& c : turn_cases) {
        SCOPED_TRACE(c.name);
        RecorderFlags flags;
        FloaterTurns turns(flags);
        // The previous turn can't be set directly, so a real one is run first. Its setting is off,
        // so all it leaves behind is the memory of a running recording.
        if (c.was_recording) {
            FakePort start = port(true, false, false, false, none, false);
            turns.turn(start);
        }
        // The flags must be set after the priming turn, because that turn is a recording start and
        // clears pin and dismissal. Set earlier, "dismissed: no pip_open" would run with dismissed
        // false and get a "pip_open".
        flags.pinned = c.before.pinned;
        flags.dismissed = c.before.dismissed;
        flags.opened_from_main = c.before.from_main;
        // The turn writes its log into the port, so it runs on a copy and the const table stays as
        // it is.
        FakePort p = c.port;
        turns.turn(p);
        EXPECT_EQ(p.done, c.done);
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Flags{flags.pinned.load(), flags.dismissed.load(), flags.opened_from_main.load()}), c.after);
        // This holds after "close" too: a turn that closes the recorder does not leave closing
        // raised.
        EXPECT_FALSE(flags.closing.load());
    }
}

// The port has a visible recorder and an active meeting app on offer, yet two turns log just two
// questions. The loop tests rely on this when they count reads of the recording state as turns.
TEST(FloaterTurn, WithoutARecordingOnlyTheRecordingIsRead) {
    RecorderFlags flags;
    FloaterTurns turns(flags);
    FakePort p = port(false, true, false, true, true, true);
    turns.turn(p);
    turns.turn(p);
    EXPECT_EQ(p.asked, (std::vector<std::string>{"recording", "recording"}));
    EXPECT_TRUE(p.done.empty());
}

// A turn keeps no memory of having asked. The first of the three turns is also the recording's
// start and asks at once; the fourth finds a visible recorder and adds nothing, so the count stays
// at 3.
TEST(FloaterTurn, PipOpenGoesOutOnEveryTurnUntilTheRecorderExists) {
    RecorderFlags flags;
    FloaterTurns turns(flags);
    FakePort p = port(true, true, false, false, none, true);
    for (int i = 0; i < 3; ++i) turns.turn(p);
    EXPECT_EQ(p.done, (std::vector<std::string>{"pip_open", "pip_open", "pip_open"}));
    p.recorder = true;
    p.visible = true;
    turns.turn(p);
    EXPECT_EQ(p.done.size(), 3u);
}

// Runs one FloaterTurns through start, middle, end and next start. The setting is off until the
// last step, which shows that the flags are reset on both edges regardless of it.
TEST(FloaterTurn, ANewRecordingForgetsTheDismissalAndTheSettingDoesNotMatter) {
    RecorderFlags flags;
    FloaterTurns turns(flags);
    FakePort p = port(true, false, false, false, none, true);
    turns.turn(p); // the recording starts
    flags.dismissed = true;
    flags.pinned = true;
    turns.turn(p); // still the same recording: kept
    EXPECT_TRUE(flags.dismissed.load());
    p.is_recording = false;
    turns.turn(p); // it ended
    EXPECT_FALSE(flags.dismissed.load());
    EXPECT_FALSE(flags.pinned.load());
    // Raised between two recordings. The next start has to clear it before the turn decides, or
    // the single "pip_open" expected below would not come in that same turn.
    flags.dismissed = true;
    p.is_recording = true;
    p.setting = true;
    turns.turn(p); // the next one asks for the recorder again
    EXPECT_FALSE(flags.dismissed.load());
    EXPECT_EQ(p.done, (std::vector<std::string>{"pip_open"}));
}

// A port with no windows and the setting off: only the recording state matters.
struct QuietPort : FloaterPort {
    bool floating_recorder() override { return false; }
    bool meeting_app_active() override { return false; }
    std::optional<bool> main_focused() override { return std::nullopt; }
    bool recorder_exists() override { return false; }
    std::optional<bool> recorder_visible() override { return std::nullopt; }
    void show_recorder() override {}
    void hide_recorder() override {}
    void close_recorder() override {}
    void ask_page_to_open() override {}
};

// The loop's own thread, counting turns by the reads of the recording state.
struct CountingPort final : QuietPort {
    // Atomic because the loop's thread counts while the test's thread reads.
    std::atomic<int> turns{0};
    bool recording() override {
        ++turns;
        return false;
    }
};

// This port does not override the watch for recording starts, so the loop keeps turning each
// period although nothing records.
TEST(FloaterLoop, ATurnEachPeriodByItsClockAndStopsWhenReleased) {
    qrt::ManualClock clock;
    auto counting = std::make_shared<CountingPort>();
    auto floater = Floater::start(counting, std::make_shared<RecorderFlags>(), clock);
    // The loop must be asleep before the clock moves. Otherwise it could work out its deadline
    // from the later time and the count of turns would be off.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    auto first = clock.next_deadline();
    ASSERT_TRUE(first);
    // The first turn comes one full period after the start, not at once.
    EXPECT_EQ(*first - clock.now(), floater_period);
    // Stops 1 ms short of the deadline and expects no turn; the 1 ms added below reaches it
    // exactly.
    clock.advance(floater_period - 1ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(counting->turns.load(), 0);
    clock.advance(1ms);
    ASSERT_TRUE(testkit::wait_until([&] { return counting->turns.load() == 1; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(testkit::wait_until([&] { return counting->turns.load() == 2; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    floater.reset(); // wakes the sleeping loop and joins it
    // The loop is joined, so the count is final: being woken to stop does not run a third turn.
    EXPECT_EQ(counting->turns.load(), 2);
}

// A port that hears of recording starts, as the program's does.
struct WatchingPort final : QuietPort {
    std::atomic<int> turns{0};
    std::atomic<bool> records{false};
    std::atomic<bool> watching{false};
    // Not atomic, so the test calls it only once the loop has gone to sleep, well after the watch
    // was taken.
    std::function<void()> wake;
    bool recording() override {
        ++turns;
        return records;
    }
    std::shared_ptr<void> watch_recording_starts(std::function<void()> w) override {
        wake = std::move(w);
        watching = true;
        // A handle that owns nothing: its deleter only lowers watching when the last copy goes and
        // does not delete the port. The port must therefore outlive the handle, which the test's
        // own shared_ptr sees to.
        return std::shared_ptr<void>(this, [this](void*) { watching = false; });
    }
};

// The first sleep still has a deadline one period away; only a turn that finds no recording leads
// to the open-ended sleep.
TEST(FloaterLoop, WhileNothingRecordsItSleepsUntilARecordingStarts) {
    qrt::ManualClock clock;
    auto port = std::make_shared<WatchingPort>();
    auto floater = Floater::start(port, std::make_shared<RecorderFlags>(), clock);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(testkit::wait_until([&] { return port->turns.load() == 1; }, 10s));
    // Nothing records: a sleep without a deadline, however far time moves.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(clock.deadlines(), std::vector<qrt::Instant>{qrt::never});
    clock.advance(floater_period * 100);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(port->turns.load(), 1);

    // A start wakes it at once; while the recording runs it turns each period again.
    port->records = true;
    // records is raised before the wake because the woken turn reads it; with false it would find
    // nothing to follow. The clock stands still here, so the second turn can come only from the
    // wake.
    port->wake();
    ASSERT_TRUE(testkit::wait_until([&] { return port->turns.load() == 2; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    // The period counts from the moment of the wake, not from the old rhythm of turns.
    EXPECT_EQ(clock.deadlines(), std::vector<qrt::Instant>{clock.now() + floater_period});
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(testkit::wait_until([&] { return port->turns.load() == 3; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    floater.reset();
    EXPECT_FALSE(port->watching.load()) << "the watch ends with the loop";
}

struct PageCase {
    const char* url;
    const char* answer; // the accepted address, or the failure
};

// Accepted addresses come back in parsed form: the default port 443 is dropped and the host is
// lower case, while query and fragment stay. "bad url" is for text that is no absolute address;
// the other failure is for a wrong scheme, host, port or path. The path is case-sensitive and
// needs the slash after "recordings".
TEST(RecordingPage, OnlyRecordingPagesOfTheServiceOrigin) {
    auto base = *Url::parse("https://quelto.app/");
    const PageCase cases[] = {
        {"https://quelto.app/recordings/42", "https://quelto.app/recordings/42"},
        {"https://quelto.app:443/recordings/42?t=1#x", "https://quelto.app/recordings/42?t=1#x"},
        {"https://QUELTO.app/recordings/", "https://quelto.app/recordings/"},
        {"", "bad url"},
        {"/recordings/1", "bad url"},
        {"recordings/1", "bad url"},
        {"https://quelto.app/recordings", "not a recording page"},
        {"https://quelto.app/notes/1", "not a recording page"},
        {"https://quelto.app/Recordings/1", "not a recording page"},
        {"http://quelto.app/recordings/1", "not a recording page"},
        {"https://quelto.app:8443/recordings/1", "not a recording page"},
        {"https://other.app/recordings/1", "not a recording page"},
        {"quelto://quelto.app/recordings/1", "not a recording page"},
        {"file:///recordings/1", "not a recording page"},
    };
    for (const auto& c : cases) {
        auto page = recording_page(c.url, base);
        EXPECT_EQ(page ? page->str() : page.error(), c.answer) << c.url;
    }
    // A scheme like this one has an opaque origin, which equals no other, so even a page under the
    // base's own scheme and host is refused.
    auto opaque = *Url::parse("quelto://app/");
    EXPECT_FALSE(recording_page("quelto://app/recordings/1", opaque));
}

// The expected corner is the work area's right and bottom edge divided by the scale, less 376 and
// 496: the 360 by 480 window plus a margin of 16. For the monitor at 3840,2160 with scale 2, x is
// (3840 + 2560) / 2 - 376 = 2824 and y is (2160 + 1440) / 2 - 496 = 1304.
TEST(RecorderPosition, BottomRightOfTheWorkAreaInLogicalPixels) {
    struct Case {
        shell::Monitor monitor;
        int x, y;
    };
    // Empty braces at the end mean no known work area, and the whole monitor counts. A left or top
    // panel moves the area's origin but not its far corner, so 48 + 1872 still gives x = 1544,
    // while the bottom panel gives y = 1038 - 496 = 542.
    const Case cases[] = {
        {{"", 0, 0, 1920, 1080, 1, true, {}}, 1544, 584},
        {{"", 1920, 0, 800, 600, 1, true, {}}, 2344, 104},
        {{"", 0, 0, 3840, 2160, 2, true, {}}, 1544, 584},
        {{"", 3840, 2160, 2560, 1440, 2, true, {}}, 2824, 1304},
        // A bottom panel of 42 px, and one on the left: the work area's corner counts.
        {{"", 0, 0, 1920, 1080, 1, true, {0, 0, 1920, 1038}}, 1544, 542},
        {{"", 0, 0, 1920, 1080, 1, true, {48, 0, 1872, 1080}}, 1544, 584},
        {{"", 0, 0, 3840, 2160, 2, true, {0, 64, 3760, 2096}}, 1504, 584},
        {{"", 1920, 0, 1920, 1080, 1, true, {1920, 30, 1920, 1050}}, 3464, 584},
    };
    for (const auto& c : cases) {
        auto p = recorder_position(c.monitor);
        EXPECT_EQ(p.x, c.x) << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
        EXPECT_EQ(p.y, c.y) << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
    }
}

} // namespace
