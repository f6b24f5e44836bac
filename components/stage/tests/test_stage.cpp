// The stage parts against a recording fake of the shell: screen keys and labels, the screen
// list, placement and set-aside geometry, opening and closing, the watcher's steps and thread,
// and the keep-awake inhibition with a fake inhibitor.
#include "stage/screen_watch.h"
#include "stage/stage.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using namespace qstage;
using namespace std::chrono_literals;

namespace {

// The size comes before the place: mon("B", 800, 600, 1920, 0) is an 800x600 screen whose left
// edge is at x 1920. Swapping the pairs still compiles, since the integers convert.
StageMonitor mon(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y,
                 double scale = 1.0) {
    return {std::move(name), w, h, x, y, scale};
}

// Runs both steps, sorting and numbering the monitors and then taking their keys, so a case can
// state plain monitors and the expected strings.
std::vector<std::string> keys_of(const std::vector<StageMonitor>& monitors) {
    return screen_keys(keyed_screens(monitors));
}

// The meaning of `a` and `b` depends on the kind: a flag for keep_above, a pair for position and
// size, unused for the rest. The switch has no default, so a compiler that checks enum switches
// can point out a new kind; the "?" is for a value outside the enum.
std::string describe(const WindowRequest& r) {
    switch (r.kind) {
    case WindowRequest::Kind::leave_fullscreen: return "unfullscreen";
    case WindowRequest::Kind::enter_fullscreen: return "fullscreen";
    case WindowRequest::Kind::keep_above: return r.a ? "above" : "not-above";
    case WindowRequest::Kind::position: return "move " + std::to_string(r.a) + "," + std::to_string(r.b);
    case WindowRequest::Kind::size: return "size " + std::to_string(r.a) + "x" + std::to_string(r.b);
    case WindowRequest::Kind::show: return "show";
    case WindowRequest::Kind::hide: return "hide";
    case WindowRequest::Kind::focus: return "focus";
    case WindowRequest::Kind::destroy: return "destroy";
    }
    return "?";
}

// The shell as the stage operations see it: monitors, windows by label, and a log of what
// was asked of them.
class FakeDesk final : public StageDesk {
public:
    std::vector<StageMonitor> listed;
    std::optional<std::string> monitor_error;
    // Left unset by the Opened fixture, which is why the events expected there say "primary":false
    // for the screen.
    std::optional<StageMonitor> primary;
    std::map<std::string, StageMonitor> window_on; // label -> its monitor
    std::map<std::string, std::string> urls;       // label -> page (the windows that exist)
    std::optional<std::string> create_error;
    // Requests and events go to separate lists, so a test can check the order within each but not
    // whether an event came before or after a request.
    std::vector<std::string> log;
    std::vector<std::string> events;

    qrt::Expected<std::vector<StageMonitor>, std::string> monitors() override {
        if (monitor_error) return qrt::unexpected(*monitor_error);
        return listed;
    }
    std::optional<StageMonitor> primary_monitor() override { return primary; }
    // A place recorded in window_on counts only while the label is also in `urls`. Erasing "main"
    // from `urls` is therefore enough to make the main window vanish, with its monitor entry still
    // there.
    std::optional<StageMonitor> window_monitor(std::string_view label) override {
        auto it = window_on.find(std::string(label));
        if (it == window_on.end() || !has_window(label)) return std::nullopt;
        return it->second;
    }
    bool has_window(std::string_view label) override { return urls.count(std::string(label)) > 0; }
    std::optional<std::string> window_url(std::string_view label) override {
        auto it = urls.find(std::string(label));
        return it == urls.end() ? std::nullopt : std::optional(it->second);
    }
    void navigate(std::string_view label, const std::string& url) override {
        log.push_back(std::string(label) + " navigate " + url);
        urls[std::string(label)] = url;
    }
    // The error is checked first, so a refused window leaves no log line and no entry in `urls`,
    // and has_window stays false for it.
    std::optional<std::string> create_window(const StageWindowSpec& spec) override {
        if (create_error) return create_error;
        log.push_back(spec.label + " create " + spec.url + " \"" + spec.title + "\" " + std::to_string(spec.geometry.x) +
                      "," + std::to_string(spec.geometry.y) + " " + std::to_string(spec.geometry.width) + "x" +
                      std::to_string(spec.geometry.height));
        urls[spec.label] = spec.url;
        return std::nullopt;
    }
    // Requests are logged and have no effect: after a destroy the label is still in `urls`. A test
    // that needs the window gone erases it there itself.
    void request(std::string_view label, WindowRequest r) override {
        log.push_back(std::string(label) + " " + describe(r));
    }
    void emit(std::string_view label, std::string_view event, const std::string& payload) override {
        events.push_back(std::string(label) + " " + std::string(event) + " " + payload);
    }
    // Empties the log as it returns it, so the next check sees just the requests made since.
    std::vector<std::string> take_log() { return std::exchange(log, {}); }
};

// Names no port, so the cases with ":443" match it through the default port of https while ":8443"
// does not.
const qurl::Url base = *qurl::Url::parse("https://quelto.app/");

} // namespace

TEST(ScreenKeys, OrderNamesAndRepeats) {
    struct Case {
        const char* what;
        std::vector<StageMonitor> monitors;
        std::vector<std::string> keys;
    };
    // In the second case A at x 0 comes first; C and D tie at 1920,-480 and keep their input
    // order; B has the same x but y 0, so it comes last.
    const Case cases[] = {
        {"none", {}, {}},
        {"by x then y, stable at equal places",
         {mon("B", 800, 600, 1920, 0), mon("A", 1920, 1080, 0, 0), mon("C", 640, 480, 1920, -480),
          mon("D", 640, 480, 1920, -480)},
         {"A@1920x1080", "C@640x480", "D@640x480", "B@800x600"}},
        {"repeats numbered from 2",
         {mon("DP", 800, 600, 0, 0), mon("DP", 800, 600, 800, 0), mon("DP", 800, 600, 1600, 0)},
         {"DP@800x600", "DP@800x600#2", "DP@800x600#3"}},
        {"nameless and empty names are screens",
         {mon(std::nullopt, 800, 600, 0, 0), mon("", 800, 600, 800, 0), mon("screen", 800, 600, 1600, 0)},
         {"screen@800x600", "screen@800x600#2", "screen@800x600#3"}},
        {"negative positions compare as signed", {mon("R", 10, 10, 5, 0), mon("L", 10, 10, -5, 0)},
         {"L@10x10", "R@10x10"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.monitors), c.keys) << c.what;

    // The word "screen" stands in for a missing name in the key alone: the name handed to the page
    // stays empty for both an absent and an empty one.
    auto nameless = keyed_screens({mon(std::nullopt, 1, 1, 0, 0), mon("", 1, 1, 1, 0)});
    EXPECT_EQ(nameless[0].name, "");
    EXPECT_EQ(nameless[1].name, "");
}

// Equal names and sizes leave position as the sole difference, and the number follows the sorted
// order. The scale, 1 or 2, serves here as a tag to tell which physical twin ended up under which
// key. Comparing key lists therefore cannot reveal such a swap.
TEST(ScreenKeys, TwinsSwappingPlacesGiveTheSameList) {
    auto before = keyed_screens({mon("DP", 800, 600, 0, 0, 1), mon("DP", 800, 600, 800, 0, 2)});
    auto after = keyed_screens({mon("DP", 800, 600, 800, 0, 1), mon("DP", 800, 600, 0, 0, 2)});
    EXPECT_EQ(screen_keys(before), screen_keys(after));
    // The keys passed to the other monitor.
    EXPECT_EQ(before[0].monitor.scale, 1);
    EXPECT_EQ(after[0].monitor.scale, 2);
}

// Each code point that a label cannot carry becomes one "-", added to the "-" that ends the
// prefix. For the two-byte letter in "\xC3\xA9@1x1" that gives "stage-", "-" for the letter, "-"
// for the "@", then "1x1".
TEST(ScreenKeys, Labels) {
    const std::pair<const char*, const char*> cases[] = {
        {"screen@800x600#2", "stage-screen-800x600-2"},
        {"DUMMY1@800x600", "stage-DUMMY1-800x600"},
        {"\xC3\xA9@1x1", "stage---1x1"},            // "é": two bytes, one "-"
        {"\xF0\x9F\x96\xA5 A@1x1", "stage---A-1x1"}, // a four-byte code point, then a blank
        {"", "stage-"},
    };
    for (const auto& [key, label] : cases) EXPECT_EQ(stage_window_label(key), label) << key;
    // Labels are not unique: a blank and a "-" give the same one. The registry is keyed by label,
    // so two such screens would share one entry.
    EXPECT_EQ(stage_window_label("Dell-A@1x1"), stage_window_label("Dell A@1x1"));
}

// The aside window is 460x110 logical pixels, 20 from the right edge and 30 above the bottom. At
// scale 2 the 800x600 screen at x 600 is 400x300 at x 300, so x is 300 + 400 - 460 - 20 = 220 and
// y is 300 - 110 - 30 = 160.
TEST(ScreenGeometry, AsideAndLogicalPlaces) {
    struct Case {
        StageMonitor monitor;
        LogicalRect aside;
        LogicalRect whole;
    };
    const Case cases[] = {
        {mon("A", 800, 600, 600, 0, 1), {920, 460, 460, 110}, {600, 0, 800, 600}},
        {mon("A", 800, 600, 600, 0, 2), {220, 160, 460, 110}, {300, 0, 400, 300}},
        {mon("D", 800, 600, 1920, 0, 2), {880, 160, 460, 110}, {960, 0, 400, 300}},
        {mon("A", 800, 600, 600, 0, 0.5), {920, 460, 460, 110}, {600, 0, 800, 600}}, // below 1 counts as 1
    };
    for (const auto& c : cases) {
        auto a = aside_geometry(c.monitor);
        auto w = logical_geometry(c.monitor);
        // std::tie compares the four fields as one tuple, so a mismatch is reported once per
        // rectangle, with the scale to identify the case.
        EXPECT_EQ(std::tie(a.x, a.y, a.width, a.height), std::tie(c.aside.x, c.aside.y, c.aside.width, c.aside.height))
            << c.monitor.scale;
        EXPECT_EQ(std::tie(w.x, w.y, w.width, w.height), std::tie(c.whole.x, c.whole.y, c.whole.width, c.whole.height))
            << c.monitor.scale;
    }
}

TEST(ScreenList, FlagsAndJson) {
    FakeDesk desk;
    Stages stages;
    EXPECT_EQ(stage_screens_json(stage_screen_list(desk, stages)), "[]");

    desk.listed = {mon("DUMMY1", 800, 600, 1920, 0), mon("DUMMY0", 1920, 1080, 0, 0)};
    // The names "x" and "y" match no listed screen on purpose of the check: the primary and
    // console flags must come from where the monitor is, not from what it is called.
    desk.primary = mon("x", 1920, 1080, 0, 0);
    desk.urls["main"] = "m";
    desk.window_on["main"] = mon("y", 1920, 1080, 0, 0);
    // Registered directly, with no such window in the desk: "showing" follows the registry and not
    // the shell's windows.
    stages.windows.lock()->emplace("stage-DUMMY1-800x600", StageWindow{"DUMMY1@800x600", "u"});
    EXPECT_EQ(stage_screens_json(stage_screen_list(desk, stages)),
              R"([{"key":"DUMMY0@1920x1080","name":"DUMMY0","width":1920,"height":1080,"primary":true,"console":true,"showing":false},)"
              R"({"key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":true}])");

    // Mirrored screens are both primary and both console; without a main window none is console.
    desk.listed = {mon("A", 1920, 1080, 0, 0), mon("B", 1920, 1080, 0, 0)};
    auto mirrored = stage_screen_list(desk, stages);
    EXPECT_TRUE(mirrored[0].primary && mirrored[1].primary && mirrored[0].console && mirrored[1].console);
    desk.urls.erase("main");
    for (const auto& s : stage_screen_list(desk, stages)) EXPECT_FALSE(s.console);
    // A failed query gives an empty list instead of an error, so the page receives "[]" as it
    // would with no monitors at all.
    desk.monitor_error = "no display";
    EXPECT_EQ(stage_screens_json(stage_screen_list(desk, stages)), "[]");
}

// "/events/stage" passes because the prefix "/events/" and the suffix "/stage" may share a slash:
// together they have 14 characters, the path 13. Query and fragment are not part of the path,
// while a trailing slash is and breaks the suffix. The host compares without regard to case.
TEST(StagePage, OriginAndPath) {
    const std::pair<const char*, bool> cases[] = {
        {"https://quelto.app/events/x/stage", true},
        {"https://quelto.app:443/events/x/stage", true},
        {"https://quelto.app/events/stage", true},
        {"https://quelto.app/events/x/stage?a=1#b", true},
        {"https://QUELTO.app/events/x/stage", true},
        {"http://quelto.app/events/x/stage", false},
        {"https://other.app/events/x/stage", false},
        {"https://quelto.app:8443/events/x/stage", false},
        {"https://quelto.app/event/x/stage", false},
        {"https://quelto.app/events/x/stage/", false},
        {"quelto-app://localhost/events/x/stage", false},
    };
    for (const auto& [text, ok] : cases) {
        auto url = qurl::Url::parse(text);
        // Stops at a text that does not parse, so an expected false comes from is_stage_page
        // itself and not from a missing URL.
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(is_stage_page(*url, base), ok) << text;
    }
    // Opaque origins equal nothing, not even themselves.
    auto file = *qurl::Url::parse("file:///events/x/stage");
    EXPECT_FALSE(is_stage_page(file, file));
    auto custom = *qurl::Url::parse("quelto-app://localhost/events/x/stage");
    EXPECT_FALSE(is_stage_page(custom, custom));
}

namespace {
// Two screens side by side, with the main window on DUMMY0. That makes DUMMY0 the console screen
// and DUMMY1 the one where a stage window takes no focus. `label` is written out and must stay
// what stage_window_label gives for `key`.
struct Opened : ::testing::Test {
    FakeDesk desk;
    Stages stages;
    const std::string key = "DUMMY1@800x600";
    const std::string label = "stage-DUMMY1-800x600";
    Opened() {
        desk.listed = {mon("DUMMY0", 1920, 1080, 0, 0), mon("DUMMY1", 800, 600, 1920, 0)};
        desk.urls["main"] = "m";
        desk.window_on["main"] = desk.listed[0];
    }
};
} // namespace

TEST_F(Opened, FailuresChangeNothing) {
    // An entry for the very label being opened shows that each of these failures comes before the
    // aside mark is cleared; the last check finds it still there.
    stages.aside.lock()->insert(label);
    // The pairs also fix the order of the checks: the unknown key "nothing" with a relative
    // address answers "bad url", so the address is judged before the screen is looked up.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"DUMMY1@800x600", ""}, "bad url"},
        {{"DUMMY1@800x600", "/events/x/stage"}, "bad url"},
        {{"nothing", "/events/x/stage"}, "bad url"},
        {{"DUMMY1@800x600", "https://quelto.app:8443/events/x/stage"}, "not an LED page"},
        {{"DUMMY9@1x1", "https://quelto.app/events/x/stage"}, "no such screen"},
    };
    for (const auto& [args, text] : cases) {
        auto r = open_stage_window(desk, stages, args.first, args.second, base);
        ASSERT_FALSE(r) << args.second;
        EXPECT_EQ(r.error(), text) << args.second;
    }
    // The key is valid and the page is right, so the query is what fails, and its text reaches the
    // page unchanged.
    desk.monitor_error = "the display did not answer";
    auto r = open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the display did not answer");
    EXPECT_TRUE(desk.log.empty());
    EXPECT_TRUE(desk.events.empty());
    EXPECT_TRUE(stages.windows.lock()->empty());
    EXPECT_EQ(stages.aside.lock()->size(), 1u);
}

TEST_F(Opened, OpenPlacesRegistersAndReusesTheWindow) {
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base));
    // The window is created with the logical rectangle and then goes through the full placement
    // all the same. Fullscreen comes last, after show; the order of the list is part of the check.
    EXPECT_EQ(desk.take_log(),
              (std::vector<std::string>{label + " create https://quelto.app/events/x/stage \"Quelto LED\" 1920,0 800x600",
                                        label + " unfullscreen", label + " not-above", label + " move 1920,0",
                                        label + " size 800x600", label + " show", label + " fullscreen"}));
    ASSERT_EQ(desk.events.size(), 1u);
    // Looks for this screen's entry as one run of text, so the order of the JSON fields matters
    // here too.
    EXPECT_NE(desk.events[0].find(R"("key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":true)"),
              std::string::npos)
        << desk.events[0];
    // rfind with position 0 tests for a prefix: the event goes to the main window and carries an
    // array.
    EXPECT_EQ(desk.events[0].rfind("main stage-screens [", 0), 0u);

    // Same page again: placed, not navigated; another page: navigated.
    stages.aside.lock()->insert(label);
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base));
    auto again = desk.take_log();
    // Placement as the first request means that neither a create nor a navigate came before it.
    // Opening also takes the window out of the aside set.
    EXPECT_EQ(again.front(), label + " unfullscreen");
    EXPECT_TRUE(stages.aside.lock()->empty());
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/y/stage", base));
    EXPECT_EQ(desk.take_log().front(), label + " navigate https://quelto.app/events/y/stage");
    EXPECT_EQ(stages.windows.lock()->at(label).url, "https://quelto.app/events/y/stage");
}

// The main window is on DUMMY0, so opening there ends with a focus request after the fullscreen
// one. On DUMMY1 the last request is fullscreen and no focus follows.
TEST_F(Opened, FocusOnlyOnTheConsoleScreen) {
    ASSERT_TRUE(open_stage_window(desk, stages, "DUMMY0@1920x1080", "https://quelto.app/events/x/stage", base));
    EXPECT_EQ(desk.take_log().back(), "stage-DUMMY0-1920x1080 focus");
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base));
    EXPECT_EQ(desk.take_log().back(), label + " fullscreen");
}

// Unlike the earlier failures, this one comes after the aside mark is removed. Nothing is
// registered and no event goes out, so the screen list does not claim a window that was never
// built.
TEST_F(Opened, BuildFailureAnswersItsText) {
    stages.aside.lock()->insert(label);
    desk.create_error = "a window labelled x exists already";
    auto r = open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a window labelled x exists already");
    EXPECT_TRUE(stages.aside.lock()->empty()); // taken out before the build
    EXPECT_TRUE(stages.windows.lock()->empty());
    EXPECT_TRUE(desk.events.empty());
}

TEST_F(Opened, AsideAndClose) {
    auto missing = set_aside(desk, stages, key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such LED window");
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base));
    desk.take_log();
    desk.events.clear();
    // Done twice to show that it repeats harmlessly: the same requests are made again, the set
    // still holds one label, and no event is sent, as the window goes on counting as showing.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(set_aside(desk, stages, key));
    // Size goes before position, the reverse of placing on a screen. The place is 1920 + 800 - 460
    // - 20 = 2240 across and 600 - 110 - 30 = 460 down, and the focus then goes to the main
    // window.
    EXPECT_EQ(desk.take_log(), (std::vector<std::string>{label + " unfullscreen", label + " size 460x110",
                                                         label + " move 2240,460", label + " above", "main focus",
                                                         label + " unfullscreen", label + " size 460x110",
                                                         label + " move 2240,460", label + " above", "main focus"}));
    EXPECT_EQ(stages.aside.copy(), std::set<std::string>{label});
    EXPECT_TRUE(desk.events.empty());

    // The screen went: "no such screen", the window untouched.
    desk.listed.pop_back();
    auto gone = set_aside(desk, stages, key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "no such screen");
    EXPECT_TRUE(desk.log.empty());

    // Closing needs no screen: DUMMY1 is still absent here, yet the window is destroyed and both
    // of its registry entries go.
    close_stage(desk, stages, key);
    EXPECT_EQ(desk.take_log(), std::vector<std::string>{label + " destroy"});
    EXPECT_TRUE(stages.windows.lock()->empty());
    EXPECT_TRUE(stages.aside.lock()->empty());
    ASSERT_EQ(desk.events.size(), 1u);
    // A key never opened: still the event.
    close_stage(desk, stages, "never@1x1");
    EXPECT_EQ(desk.events.size(), 2u);
    EXPECT_TRUE(desk.log.empty());
}

TEST_F(Opened, RepositionFollowsScreensAndForgetsLostWindows) {
    ASSERT_TRUE(open_stage_window(desk, stages, key, "https://quelto.app/events/x/stage", base));
    ASSERT_TRUE(open_stage_window(desk, stages, "DUMMY0@1920x1080", "https://quelto.app/events/x/stage", base));
    // Marks DUMMY0's window as aside without moving it, so the runs below can tell a skipped
    // window from a placed one.
    stages.aside.lock()->insert("stage-DUMMY0-1920x1080");
    desk.take_log();
    desk.events.clear();

    // DUMMY1 gone: its window hidden, not forgotten; the aside one untouched.
    desk.listed.pop_back();
    reposition_stage_windows(desk, stages);
    // Fullscreen is left before hiding. DUMMY0's window makes no line at all, because it is aside
    // and its screen is still there.
    EXPECT_EQ(desk.take_log(), (std::vector<std::string>{label + " unfullscreen", label + " hide"}));
    EXPECT_EQ(stages.windows.lock()->size(), 2u);
    // One event for the whole run, not one per window, although two are registered.
    ASSERT_EQ(desk.events.size(), 1u);

    // Back: placed again.
    desk.listed.push_back(mon("DUMMY1", 800, 600, 1920, 0));
    reposition_stage_windows(desk, stages);
    EXPECT_EQ(desk.take_log().back(), label + " fullscreen");

    // A failed query hides every window, aside or not.
    desk.monitor_error = "no display";
    reposition_stage_windows(desk, stages);
    EXPECT_EQ(desk.take_log(), (std::vector<std::string>{"stage-DUMMY0-1920x1080 unfullscreen", "stage-DUMMY0-1920x1080 hide",
                                                         label + " unfullscreen", label + " hide"}));
    desk.monitor_error.reset();

    // A window gone some other way is dropped, and no longer shows.
    desk.urls.erase(label);
    desk.events.clear();
    reposition_stage_windows(desk, stages);
    EXPECT_EQ(stages.windows.lock()->count(label), 0u);
    ASSERT_EQ(desk.events.size(), 1u);
    EXPECT_NE(desk.events[0].find(R"("key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":false)"),
              std::string::npos);

    // forget: one event for a registered label, none for another.
    desk.events.clear();
    // The second call finds no entries left and stays silent, so a repeated notice of the same
    // loss costs no extra event. The aside mark goes along with the registration.
    forget_stage_window(desk, stages, "stage-DUMMY0-1920x1080");
    forget_stage_window(desk, stages, "stage-DUMMY0-1920x1080");
    EXPECT_EQ(desk.events.size(), 1u);
    EXPECT_TRUE(stages.aside.lock()->empty());
}

// The keys come sorted by position, A at 0 before B at 9. A failed query gives the same empty list
// as no monitors, so a caller cannot tell the two apart.
TEST(ScreenProbe, FailedQueryIsNoScreens) {
    FakeDesk desk;
    desk.listed = {mon("B", 1, 1, 9, 0), mon("A", 1, 1, 0, 0)};
    EXPECT_EQ(probe_screen_keys(desk), (std::vector<std::string>{"A@1x1", "B@1x1"}));
    desk.monitor_error = "x";
    EXPECT_TRUE(probe_screen_keys(desk).empty());
}

namespace {
// Answers the watcher's probes from a script of key lists (the last one repeats).
struct ScriptedScreens {
    // Guards `changed`, which the watcher sets while the test reads it, and is held during a
    // probe. The counters are atomic because the test polls them without the lock; the plain
    // fields must be set before the watcher starts.
    std::mutex mutex;
    std::vector<ScreenWatchHooks::Keys> script;
    std::atomic<int> probes{0};
    std::atomic<int> repositions{0};
    bool answer = true;
    int unanswered_first = 0; // the first probes that get no answer
    std::function<void()> changed; // set once the watcher listens for change notices

    ScreenWatchHooks hooks() {
        ScreenWatchHooks h;
        h.period = 5ms;
        h.answer_deadline = 50ms;
        h.probe = [this](qrt::OneShotSender<ScreenWatchHooks::Keys> reply) {
            std::lock_guard lock(mutex);
            int n = probes.fetch_add(1);
            // The index stops at the last list: with three lists, probe number 7 still gets list
            // 2. The script must not be empty when answers are on, since size() - 1 would wrap
            // around. An unanswered reply is dropped when the hook returns.
            if (answer && n >= unanswered_first) reply.send(script[std::min<std::size_t>(n, script.size() - 1)]);
            return true;
        };
        h.reposition = [this] { repositions.fetch_add(1); };
        return h;
    }
    ScreenWatchHooks hooks_with_notices() {
        ScreenWatchHooks h = hooks();
        h.watch_changes = [this](std::function<void()> c) {
            std::lock_guard lock(mutex);
            changed = std::move(c);
            // The value has no use of its own; the hook just has to return something to hold.
            return std::make_shared<int>(0);
        };
        return h;
    }
    // The callback is copied under the lock and called outside it. The probe hook takes the same
    // non-recursive mutex, so holding it here could block a probe that the call leads to. A failed
    // ASSERT leaves this method alone, not the test that called it.
    void notice() {
        std::function<void()> c;
        {
            std::lock_guard lock(mutex);
            c = changed;
        }
        ASSERT_TRUE(c);
        c();
    }
};
} // namespace

TEST(ScreenWatchThread, NoMonitorsNeverRepositions) {
    ScriptedScreens s;
    // One list that is empty, not an empty script: the watcher is answered each time, with no
    // screens. That equals what it starts from, so nothing counts as a change.
    s.script = {{}};
    // The hooks point into `s`, so `watch` is declared after it: locals are destroyed in reverse
    // order, and the watcher goes first even when an ASSERT returns early.
    auto watch = ScreenWatch::start(s.hooks());
    ASSERT_TRUE(testkit::wait_until([&] { return s.probes.load() >= 5; }, 30s));
    watch.reset();
    EXPECT_EQ(s.repositions.load(), 0);
}

TEST(ScreenWatchThread, RepositionsOnlyOnChange) {
    ScriptedScreens s;
    s.script = {{"A@1x1"}, {"A@1x1"}, {"A@1x1", "B@1x1"}, {"A@1x1", "B@1x1"}, {"A@1x1"}};
    auto watch = ScreenWatch::start(s.hooks());
    // Waits past the five scripted lists because the counter rises before the reply is sent: at a
    // count of 5 the last change might not have been handled yet.
    ASSERT_TRUE(testkit::wait_until([&] { return s.probes.load() >= 8; }, 30s));
    watch.reset();
    EXPECT_EQ(s.repositions.load(), 3); // first sight, B came, B went
}

TEST(ScreenWatchThread, UnansweredProbesChangeNothing) {
    ScriptedScreens s;
    s.script = {{"A@1x1"}};
    // No answer is not an empty answer: the watcher keeps what it knew and goes on probing.
    s.answer = false;
    auto watch = ScreenWatch::start(s.hooks());
    ASSERT_TRUE(testkit::wait_until([&] { return s.probes.load() >= 3; }, 30s));
    watch.reset();
    EXPECT_EQ(s.repositions.load(), 0);
}

// The display's notices replace the periodic probe: with a period of an hour, every probe
// here is one a notice asked for (the first one included, which a notice brings forward).
TEST(ScreenWatchThread, ProbesWhenTheDisplayTellsOfAChange) {
    ScriptedScreens s;
    s.script = {{"A@1x1"}, {"A@1x1"}, {"A@1x1", "B@1x1"}};
    auto hooks = s.hooks_with_notices();
    hooks.period = 1h;
    auto watch = ScreenWatch::start(hooks);
    ASSERT_TRUE(testkit::wait_until([&] { std::lock_guard lock(s.mutex); return static_cast<bool>(s.changed); }, 30s));
    // Waits for each probe before the next notice, so that every notice can be matched with its
    // own probe.
    for (int n = 1; n <= 3; ++n) {
        s.notice();
        ASSERT_TRUE(testkit::wait_until([&] { return s.probes.load() == n; }, 30s)) << "notice " << n;
    }
    // The second list equals the first, so three probes make two repositions. This too is waited
    // for, as the probe count rises before the answer is handled.
    ASSERT_TRUE(testkit::wait_until([&] { return s.repositions.load() == 2; }, 30s)); // first sight, B came
    watch.reset();
    EXPECT_EQ(s.probes.load(), 3);
}

// A probe that got no answer could have missed a change: it is repeated one period later, and
// once one is answered the watcher waits for notices again.
TEST(ScreenWatchThread, UnansweredProbeIsRepeatedDespiteNotices) {
    ScriptedScreens s;
    s.script = {{"A@1x1"}};
    // Probes 0 and 1 get no answer and probe 2 does, which makes three probes for one reposition.
    // The fourth comes from the notice and finds the same keys, so it moves nothing.
    s.unanswered_first = 2;
    auto watch = ScreenWatch::start(s.hooks_with_notices());
    ASSERT_TRUE(testkit::wait_until([&] { return s.repositions.load() == 1; }, 30s));
    EXPECT_EQ(s.probes.load(), 3);
    s.notice();
    ASSERT_TRUE(testkit::wait_until([&] { return s.probes.load() == 4; }, 30s));
    watch.reset();
    EXPECT_EQ(s.probes.load(), 4);
    EXPECT_EQ(s.repositions.load(), 1);
}

namespace {
// Answers when the test says so, recording what was asked.
struct FakeInhibitor final : Inhibitor {
    std::mutex mutex;
    std::vector<std::function<void(std::optional<std::uint32_t>)>> pending;
    int inhibits = 0;
    std::vector<std::uint32_t> released;
    void inhibit(std::function<void(std::optional<std::uint32_t>)> done) override {
        std::lock_guard lock(mutex);
        ++inhibits;
        pending.push_back(std::move(done));
    }
    void uninhibit(std::uint32_t cookie) override {
        std::lock_guard lock(mutex);
        released.push_back(cookie);
    }
    // Answers the oldest request; one must be pending, as front() on an empty vector is undefined.
    // The callback runs after the lock is released because it may call uninhibit at once, which
    // takes the same mutex.
    void answer(std::optional<std::uint32_t> cookie) {
        std::function<void(std::optional<std::uint32_t>)> done;
        {
            std::lock_guard lock(mutex);
            done = std::move(pending.front());
            pending.erase(pending.begin());
        }
        done(cookie);
    }
};
} // namespace

TEST(KeepAwakeInhibition, OneHeldWhileWantedAndReleasedAtTheEnd) {
    auto fake = std::make_shared<FakeInhibitor>();
    KeepAwake keep;
    keep.update(true); // no inhibitor yet: nothing
    keep.use(fake);
    keep.update(true);
    keep.update(true); // pending: not asked twice
    EXPECT_EQ(fake->inhibits, 1);
    fake->answer(7);
    EXPECT_EQ(keep.held(), 7u);
    // With a cookie held, a further wish for the same state asks for nothing.
    keep.update(true);
    EXPECT_EQ(fake->inhibits, 1);
    keep.update(false);
    EXPECT_EQ(fake->released, std::vector<std::uint32_t>{7});
    EXPECT_FALSE(keep.held());
    keep.update(false);
    EXPECT_EQ(fake->released.size(), 1u);
}

TEST(KeepAwakeInhibition, FailureHoldsNothingAndTheNextUpdateRetries) {
    auto fake = std::make_shared<FakeInhibitor>();
    KeepAwake keep;
    keep.use(fake);
    keep.update(true);
    fake->answer(std::nullopt);
    EXPECT_FALSE(keep.held());
    // There is no cookie after a failure, so nothing may be released here. The next update(true)
    // then makes a second request, as the failed one no longer counts as pending.
    keep.update(false);
    EXPECT_TRUE(fake->released.empty());
    keep.update(true);
    EXPECT_EQ(fake->inhibits, 2);
}

TEST(KeepAwakeInhibition, ReleaseAskedWhilePendingReleasesTheCookieWhenItComes) {
    auto fake = std::make_shared<FakeInhibitor>();
    KeepAwake keep;
    keep.use(fake);
    keep.update(true);
    // No cookie exists yet, so the release has to wait: when 9 arrives it is given back at once,
    // inside answer().
    keep.update(false);
    EXPECT_TRUE(fake->released.empty());
    fake->answer(9);
    EXPECT_EQ(fake->released, std::vector<std::uint32_t>{9});
    EXPECT_FALSE(keep.held());
    // Wanted again while pending: the cookie is kept.
    keep.update(true);
    keep.update(false);
    keep.update(true);
    fake->answer(10);
    EXPECT_EQ(keep.held(), 10u);
    // Two requests in total, one per round: the three updates of the second round share a single
    // pending request.
    EXPECT_EQ(fake->inhibits, 2);
}

// The inhibition follows whether any window is registered, not each window: opening B asks for
// nothing new, and closing A releases nothing while B remains. Losing B empties the registry, and
// cookie 3 is released.
TEST(KeepAwakeInhibition, FollowsTheRegistryThroughOpenAndClose) {
    auto fake = std::make_shared<FakeInhibitor>();
    FakeDesk desk;
    desk.listed = {mon("A", 800, 600, 0, 0), mon("B", 800, 600, 800, 0)};
    Stages stages;
    stages.keep_awake.use(fake);
    ASSERT_TRUE(open_stage_window(desk, stages, "A@800x600", "https://quelto.app/events/x/stage", base));
    fake->answer(3);
    ASSERT_TRUE(open_stage_window(desk, stages, "B@800x600", "https://quelto.app/events/x/stage", base));
    EXPECT_EQ(fake->inhibits, 1);
    close_stage(desk, stages, "A@800x600");
    EXPECT_TRUE(fake->released.empty());
    // The last one went by the window manager.
    forget_stage_window(desk, stages, "stage-B-800x600");
    EXPECT_EQ(fake->released, std::vector<std::uint32_t>{3});
}
