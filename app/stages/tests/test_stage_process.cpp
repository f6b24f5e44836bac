// The real program on a display with two monitors (the rig's Xorg with the dummy driver,
// DUMMY0 1920x1080 at 0,0 holding the main window, DUMMY1 800x600 at 1920,0), its page on the
// service's https origin in a private mount namespace: the page lists screens, opens, sets
// aside and closes stage windows; the windows follow monitors that go and come; the screen
// saver is inhibited while stage windows show.
#include "testing/fake_screensaver.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"
#include "testing/x11.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
// main fills this before the tests run; SetUp refuses to go on when its error is not empty and
// takes the server's https options from it.
testkit::ServiceNamespace g_namespace;

// Compared as a whole string with the command's answer and with event payloads, so field order,
// spacing and screen order all count. A key is the name plus the size in pixels, as in
// DUMMY1@800x600.
const std::string screens_both =
    R"([{"key":"DUMMY0@1920x1080","name":"DUMMY0","width":1920,"height":1080,"primary":true,"console":true,"showing":false},)"
    R"({"key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":false}])";
// One screen without the list's brackets, so a test can look for it inside a payload whatever the
// other screen is doing.
const std::string dummy1_showing =
    R"({"key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":true})";
const std::string dummy1_hidden =
    R"({"key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600,"primary":false,"console":false,"showing":false})";
const std::string stage_url = "https://quelto.app/events/x/stage";

// The driver page; it reports every "stage-screens" event, and each answer notes how many it
// had heard by then.
const std::string driver_page = testkit::page_driver_html("driver", R"(
  let events = 0;
  await I.listen("stage-screens", function (e) {
    fetch("/event?n=" + (events++) + "&p=" + encodeURIComponent(JSON.stringify(e.payload)));
  });
  note = function () { return "&e=" + events; };
)");

// The stage page tries a command of its own.
const std::string stage_page = R"(<!doctype html><title>stage</title><body style="background:#0a0"><script>
window.addEventListener("load", async function () {
  let answer;
  try { answer = "ok:" + JSON.stringify(await window.__QUELTO_IPC__.invoke("app_stage_screens", {})); }
  catch (e) { answer = "err:" + String(e); }
  fetch("/stage-command?r=" + encodeURIComponent(answer));
});
</script>)";

// Gives the first value under the key. A missing key and an empty value both come back as an empty
// string.
std::string query_value(const std::string& query, const std::string& key) {
    for (const auto& [k, v] : qurl::parse_form_pairs(query))
        if (k == key) return v;
    return {};
}

// X11 on the test display, whose second monitor comes and goes.
struct X : testkit::X11 {
    // Switching off returns at once, so a caller polls for the effect. Switching on polls for up
    // to ten seconds but returns nothing; SetUp therefore lists the monitors itself afterwards.
    void dummy1(bool on, const std::string& mode = "800x600") const {
        if (!on) {
            run({"xrandr", "--output", "DUMMY1", "--off"});
            return;
        }
        // Right after the server started, a mode change is sometimes refused: try again.
        testkit::wait_until([&] {
            // The output must know a mode before it can be switched to it. The result is ignored
            // because each retry, and each later call with the same mode, adds it again.
            run({"xrandr", "--addmode", "DUMMY1", mode});
            auto r = run({"xrandr", "--output", "DUMMY1", "--mode", mode, "--right-of", "DUMMY0"});
            if (r.status != 0) std::cerr << "xrandr: " << r.err << "\n";
            // The monitor list prints a name followed by the width and a slash, so mode 800x600 is
            // looked for as "DUMMY1 800/". Only the width takes part in the match.
            return run({"xrandr", "--listmonitors"}).out.find("DUMMY1 " + mode.substr(0, mode.find('x')) + "/") !=
                   std::string::npos;
        }, std::chrono::seconds(10));
    }
    void reset() const {
        // DUMMY0 goes to 0,0 first because DUMMY1 is placed to the right of it; at 1920 wide that
        // puts DUMMY1 at 1920,0, the origin the geometry checks expect.
        run({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"});
        dummy1(true);
    }
};

// One run of the program with its page server and driver.
class Stage : public ::testing::Test {
protected:
    // Skips before touching anything when there is no display. Otherwise the order matters:
    // monitors first, then the private bus and its address in this process's environment, then the
    // page server, and the driver that needs that server. The program itself starts later, in
    // start(), so a test can put up a fake screen saver before it.
    void SetUp() override {
        const char* screens = std::getenv("QUELTO_RIG_SCREENS_DISPLAY");
        if (!screens || !*screens) GTEST_SKIP() << "no multi-monitor display (QUELTO_RIG_SCREENS_DISPLAY)";
        ASSERT_EQ(g_namespace.error, "");
        x.display = screens;
        x.reset();
        auto listed = x.run({"xrandr", "--listmonitors"});
        ASSERT_NE(listed.out.find("DUMMY1"), std::string::npos) << listed.out << listed.err;
        session = std::make_unique<testkit::SessionBus>(dir / "run/bus");
        ASSERT_TRUE(session->up());
        bus_env = std::make_unique<testkit::ScopedEnv>(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", session->address()}});
        auto o = testkit::service_https_options(g_namespace);
        server = std::make_unique<testkit::HttpServer>(o);
        server->serve("/desktop/welcome/", driver_page);
        // The wildcard serves the x and y stage addresses alike. The page's own event reports go
        // to /event, which this pattern does not cover.
        server->serve("/events/*", stage_page);
        for (const char* path : {"/event", "/stage-command"}) server->serve(path, "ok", "text/plain");
        driver = std::make_unique<testkit::PageDriver>(*server);
    }

    // Also runs after a skipped or failed SetUp, when there may be no child and no display name.
    // DUMMY1 is left off; the next SetUp switches it on again.
    void TearDown() override {
        if (child) {
            child->kill(SIGTERM);
            child->wait(30s);
        }
        if (!x.display.empty()) x.dummy1(false);
    }

    void start(testkit::EnvChanges extra = {}) {
        auto env = testkit::program_env(dir.path(), *session, "https://" + std::string(SERVICE_HOST) + "/");
        env["DISPLAY"] = x.display;
        // start() waits for "screens changed" in this log, so the filter has to let that line
        // through.
        env["QUELTO_LOG"] = "info,quelto_desktop::stage=debug";
        // merge moves over only the names env lacks and leaves the clashing ones in extra; the
        // loop below then overwrites those. GDK_SCALE, if absent from env, is moved here, while a
        // second DISPLAY would be set by the loop.
        env.merge(extra);
        for (auto& [k, v] : extra) env[k] = v;
        child = testkit::Child::spawn({exe}, env);
        ASSERT_TRUE(driver->ready()) << child->err();
        ASSERT_TRUE(testkit::wait_until([&] { return !x.visible_window("Quelto").empty(); }, 30s));
        // Kept as an id, so the focus checks can tell the main window from the stage windows.
        main_window = x.visible_window("Quelto");
        // The screen watcher reports the screens once as it first sees them, whenever the main
        // thread answers, and the page hears it only if it was listening by then. Wait for that
        // report, then count what the page had heard by the next answer; the tests count the
        // events after those.
        ASSERT_TRUE(testkit::wait_until([&] { return log_text().find("screens changed") != std::string::npos; }, 60s));
        ASSERT_EQ(call("app_stage_screens"), "ok:" + screens_both);
        // Zero if the page began listening after the watcher's first report, one if it heard it.
        // events() leaves out that many, so a test counts from zero either way.
        m_first_sighting = m_heard_at_last_answer;
        ASSERT_LE(m_first_sighting, 1u);
        // The page sends its event and its answer as separate requests, so an event counted in the
        // answer may not have reached the server yet.
        ASSERT_TRUE(wait_events_all(m_first_sighting));
        for (const auto& event : events_all()) EXPECT_EQ(event, screens_both);
    }

    // Runs one command on the page; "ok:<json>" or "err:<text>".
    std::string call(const std::string& command, const std::string& args = "{}") {
        auto answer = driver->call(command, args);
        // Without an answer, the last entry would belong to an earlier call or not exist, so the
        // count is left as it was.
        if (answer != "no answer") m_heard_at_last_answer = std::stoul(driver->answers().back().fields.at("e"));
        return answer;
    }
    std::string open(const std::string& key, const std::string& url = stage_url) {
        // The JSON is joined from the raw strings with no escaping: neither key nor url may
        // contain a quote or a backslash.
        return call("app_stage_open", R"({"key":")" + key + R"(","url":")" + url + R"("})");
    }
    std::string keyed(const std::string& command, const std::string& key) {
        return call(command, R"({"key":")" + key + R"("})");
    }
    std::vector<std::string> events() const {
        auto all = events_all();
        // Capped at the number received, so that asking before the first report has arrived gives
        // an empty list instead of erasing past the end.
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(m_first_sighting, all.size())));
        return all;
    }
    // The page does not wait for one report before sending the next, so they may arrive out of
    // order. They are sorted by the number the page gave them; as integers, so 10 comes after 9.
    std::vector<std::string> events_all() const {
        std::map<int, std::string> by_n;
        for (const auto& r : server->requests_to("/event"))
            by_n[std::stoi(query_value(r.query, "n"))] = query_value(r.query, "p");
        std::vector<std::string> out;
        for (auto& [_, p] : by_n) out.push_back(p);
        return out;
    }
    // Succeeds as soon as at least this many have come. A test that allows no extra event compares
    // the exact size as well.
    bool wait_events(std::size_t count) {
        return testkit::wait_until([&] { return events().size() >= count; }, 30s);
    }
    bool wait_events_all(std::size_t count) {
        return testkit::wait_until([&] { return events_all().size() >= count; }, 30s);
    }
    // Finds a stage window by its title and gives an empty string when there is none. Both stage
    // windows share the title, so tests keep the id before opening a second one.
    std::string stage_window() { return x.window("Quelto LED"); }
    std::string log_text() { return testkit::program_log(dir.path()); }

    X x;
    // Members are destroyed from the last to the first: the program goes before the servers it
    // talks to, and this directory, which holds the bus socket and the log, goes after them.
    testkit::TempDir dir;
    std::unique_ptr<testkit::SessionBus> session;
    std::unique_ptr<testkit::ScopedEnv> bus_env;
    std::unique_ptr<testkit::HttpServer> server;
    std::unique_ptr<testkit::PageDriver> driver;
    std::unique_ptr<testkit::Child> child;
    std::string main_window;

private:
    // How many events at the front of the list events() skips; fixed once by start().
    std::size_t m_first_sighting = 0;
    // The number of events the page had heard when it sent its latest answer, taken from the
    // answer's "e" field.
    std::size_t m_heard_at_last_answer = 0;
};

} // namespace

TEST_F(Stage, ListOpenAsideAndClose) {
    testkit::FakeScreenSaver saver;
    start();
    EXPECT_EQ(call("app_stage_screens"), "ok:" + screens_both);

    // Refused before anything changes.
    const std::pair<const char*, const char*> refused[] = {
        {"", "bad url"},
        {"/events/x/stage", "bad url"},
        {"http://quelto.app/events/x/stage", "not an LED page"},
        {"https://other.app/events/x/stage", "not an LED page"},
        {"https://quelto.app:8443/events/x/stage", "not an LED page"},
        {"https://quelto.app/event/x/stage", "not an LED page"},
        {"https://quelto.app/events/x/stage/", "not an LED page"},
    };
    // The key is a real screen, so the address alone causes each refusal. The last five each
    // differ from an accepted address in one part: scheme, host, port, first path segment or
    // trailing slash.
    for (const auto& [url, text] : refused) EXPECT_EQ(open("DUMMY1@800x600", url), std::string("err:") + text) << url;
    // Here the address is good and the key unknown, so the answer comes from the screen lookup.
    EXPECT_EQ(open("DUMMY9@1x1"), "err:no such screen");
    EXPECT_EQ(keyed("app_stage_aside", "DUMMY1@800x600"), "err:no such LED window");
    EXPECT_TRUE(stage_window().empty());
    // The refusals add no event.
    const std::size_t settled = events().size();
    EXPECT_EQ(settled, 0u);

    EXPECT_EQ(open("DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(wait_events(settled + 1));
    EXPECT_NE(events()[settled].find(dummy1_showing), std::string::npos) << events()[settled];
    auto page = server->wait_for("/events/x/stage", 30s);
    ASSERT_TRUE(page);
    EXPECT_NE(page->header("user-agent").find("QueltoDesktop/"), std::string::npos) << page->header("user-agent");
    std::string stage = stage_window();
    ASSERT_FALSE(stage.empty());
    // The window is placed by requests carried out after the command has answered, so its state is
    // polled. 1920,0 800x600 is exactly the area of DUMMY1.
    ASSERT_TRUE(testkit::wait_until([&] { return x.fullscreen(stage) && x.geometry(stage) == "1920,0 800x600"; }, 30s))
        << x.prop(stage, "_NET_WM_STATE") << x.geometry(stage);
    std::string state = x.prop(stage, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    // In the Motif hints, flag 0x2 marks the decorations field as set, and zero in that field asks
    // for no frame or title bar. The two offsets are equal when the first "= " begins these
    // values.
    EXPECT_EQ(x.prop(stage, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), x.prop(stage, "_MOTIF_WM_HINTS").find("= ")) << x.prop(stage, "_MOTIF_WM_HINTS");
    // DUMMY1 is not the console's screen, so opening a window there must not take the focus from
    // the page being operated.
    EXPECT_EQ(x.active(), main_window) << x.first_line({"xdotool", "getactivewindow", "getwindowname"}) << " stage " << stage;
    auto refused_here = server->wait_for("/stage-command", 30s);
    ASSERT_TRUE(refused_here);
    // The stage page is on the same origin as the main page, yet its command is rejected:
    // permission depends on more than the origin.
    EXPECT_EQ(query_value(refused_here->query, "r"), "err:Command app_stage_screens not allowed by ACL");
    ASSERT_TRUE(saver.wait_for_calls(1, 30s));
    EXPECT_EQ(saver.calls()[0].method, "Inhibit");
    EXPECT_EQ(saver.calls()[0].application, "Quelto");

    // Again: the same window, no new request; another address: navigated.
    EXPECT_EQ(open("DUMMY1@800x600"), "ok:null");
    // Opening the same address again still reports the screens. Waiting for that report gives an
    // unwanted reload time to show before the requests are counted.
    ASSERT_TRUE(wait_events(settled + 2));
    EXPECT_EQ(server->requests_to("/events/x/stage").size(), 1u);
    EXPECT_EQ(stage_window(), stage);
    // 443 is the https default, so this address passes where 8443 was refused. The path is what
    // differs from the page already shown, and it makes the window navigate.
    EXPECT_EQ(open("DUMMY1@800x600", "https://quelto.app:443/events/y/stage"), "ok:null");
    EXPECT_TRUE(server->wait_for("/events/y/stage", 30s));
    // Every open reports the screens: count from after this one's report, which can reach the
    // server after the page has loaded.
    ASSERT_TRUE(wait_events(settled + 3));

    // Aside: a small window kept above in the corner, main keeps the focus, no event.
    std::size_t before = events().size();
    EXPECT_EQ(keyed("app_stage_aside", "DUMMY1@800x600"), "ok:null");
    // The right edge is 2240 + 460 = 2700, 20 pixels short of the screen's 2720; the bottom edge
    // is 460 + 110 = 570, 30 short of 600.
    ASSERT_TRUE(testkit::wait_until([&] { return !x.fullscreen(stage) && x.above(stage) && x.geometry(stage) == "2240,460 460x110"; }, 30s))
        << x.prop(stage, "_NET_WM_STATE") << x.geometry(stage);
    EXPECT_EQ(x.active(), main_window);
    // Open again: fullscreen over its screen.
    EXPECT_EQ(events().size(), before);
    // The address is the one already loaded, so this open is about placement: fullscreen must
    // return and the keep-above state must go.
    EXPECT_EQ(open("DUMMY1@800x600", "https://quelto.app:443/events/y/stage"), "ok:null");
    ASSERT_TRUE(testkit::wait_until([&] { return x.fullscreen(stage) && !x.above(stage) && x.geometry(stage) == "1920,0 800x600"; }, 30s))
        << x.prop(stage, "_NET_WM_STATE") << x.geometry(stage);

    // On the console's screen the stage window takes the focus.
    EXPECT_EQ(open("DUMMY0@1920x1080"), "ok:null");
    std::string console_stage;
    ASSERT_TRUE(testkit::wait_until([&] {
        auto out = x.run({"xdotool", "search", "--name", "^Quelto LED$"}).out;
        // xdotool prints one id per line. The first that is not DUMMY1's window is the new one,
        // and the poll goes on until that one has the focus.
        for (std::istringstream ids(out); std::getline(ids, console_stage);)
            if (console_stage != stage) return x.active() == console_stage;
        return false;
    }, 30s));
    EXPECT_EQ(saver.calls().size(), 1u); // one inhibition for both

    // Close: one event with showing false, the window gone; the other keeps the inhibition.
    before = events().size();
    EXPECT_EQ(keyed("app_stage_close", "DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(wait_events(before + 1));
    EXPECT_NE(events().back().find(dummy1_hidden), std::string::npos) << events().back();
    // xwininfo fails once the id no longer names a window, which tells a destroyed window from a
    // hidden one.
    ASSERT_TRUE(testkit::wait_until([&] { return x.run({"xwininfo", "-id", stage}).status != 0; }, 30s));
    EXPECT_EQ(saver.calls().size(), 1u);
    // Closing a key that has no window is no error, and it still reports the screens, hence the
    // second event.
    EXPECT_EQ(keyed("app_stage_close", "never@1x1"), "ok:null");
    ASSERT_TRUE(wait_events(before + 2));
    EXPECT_EQ(events().size(), before + 2);
    EXPECT_EQ(keyed("app_stage_close", "DUMMY0@1920x1080"), "ok:null");
    ASSERT_TRUE(saver.wait_for_calls(2, 30s));
    EXPECT_EQ(saver.calls()[1].method, "UnInhibit");
    // The cookie ties the release to the inhibition taken at the first open; it is given back only
    // now that the last stage window has closed.
    EXPECT_EQ(saver.calls()[1].cookie, saver.calls()[0].cookie);
    ASSERT_TRUE(wait_events(before + 3));
    EXPECT_EQ(events().back(), screens_both);
}

TEST_F(Stage, WindowsFollowTheirScreen) {
    start();
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(server->wait_for("/events/x/stage", 30s));
    std::string stage = stage_window();
    ASSERT_TRUE(testkit::wait_until([&] { return x.fullscreen(stage) && x.mapped(stage); }, 30s));

    auto gone_at = std::chrono::steady_clock::now();
    x.dummy1(false);
    // Losing its screen hides the window without destroying it: the same id is checked here and
    // again once the monitor is back.
    ASSERT_TRUE(testkit::wait_until([&] { return !x.fullscreen(stage) && !x.mapped(stage); }, 30s));
    std::cout << "hidden " << std::chrono::duration<double>(std::chrono::steady_clock::now() - gone_at).count()
              << " s after the monitor went\n";
    const std::string only_dummy0 =
        R"([{"key":"DUMMY0@1920x1080","name":"DUMMY0","width":1920,"height":1080,"primary":true,"console":true,"showing":false}])";
    // Only the newest event is compared, since a monitor change may be reported in more than one
    // step.
    ASSERT_TRUE(testkit::wait_until([&] { return !events().empty() && events().back() == only_dummy0; }, 30s))
        << (events().empty() ? "" : events().back());

    x.dummy1(true);
    ASSERT_TRUE(testkit::wait_until([&] { return x.fullscreen(stage) && x.mapped(stage) && x.geometry(stage) == "1920,0 800x600"; }, 30s))
        << x.geometry(stage);
    // Still the single request from the first open: the page stayed loaded while its window was
    // hidden.
    EXPECT_EQ(server->requests_to("/events/x/stage").size(), 1u);

    // Set aside, off, back: stays hidden.
    ASSERT_EQ(keyed("app_stage_aside", "DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(testkit::wait_until([&] { return x.above(stage); }, 30s));
    x.dummy1(false);
    ASSERT_TRUE(testkit::wait_until([&] { return !x.mapped(stage); }, 30s));
    // The report of the monitor going may come after this count. The wait below therefore also
    // asks for DUMMY1 in the newest event, which that report lacks.
    auto n = events().size();
    x.dummy1(true);
    ASSERT_TRUE(testkit::wait_until([&] { return events().size() > n && events().back().find("DUMMY1") != std::string::npos; }, 30s));
    EXPECT_FALSE(x.mapped(stage));

    // A new resolution is another key: the window stays hidden.
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(stage) && x.fullscreen(stage); }, 30s));
    n = events().size();
    // The key becomes DUMMY1@1024x768, while the window was opened for DUMMY1@800x600. The
    // connector is the same, but no present screen matches the window.
    x.dummy1(true, "1024x768");
    ASSERT_TRUE(testkit::wait_until([&] { return events().size() > n && events().back().find("DUMMY1@1024x768") != std::string::npos; }, 30s));
    EXPECT_FALSE(x.mapped(stage));
}

TEST_F(Stage, AsideAtScaleTwoAndKeysStayPhysical) {
    // With GDK_SCALE at 2, GTK sees the 800x600 screen as 400x300 logical units; the key and the
    // listed size must still give the physical pixels.
    start({{"GDK_SCALE", "2"}});
    auto screens = call("app_stage_screens");
    EXPECT_NE(screens.find(R"("key":"DUMMY1@800x600","name":"DUMMY1","width":800,"height":600)"), std::string::npos) << screens;
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    std::string stage;
    // The window may not exist at the first look, so its id is read again on each poll and remains
    // in stage once the condition holds.
    ASSERT_TRUE(testkit::wait_until([&] { return !(stage = stage_window()).empty() && x.fullscreen(stage); }, 30s));
    ASSERT_EQ(keyed("app_stage_aside", "DUMMY1@800x600"), "ok:null");
    // Twice the size and margins at scale one: 920x220, with 1760 + 920 = 2680, 40 short of 2720,
    // and 320 + 220 = 540, 60 short of 600.
    ASSERT_TRUE(testkit::wait_until([&] { return !x.fullscreen(stage) && x.geometry(stage) == "1760,320 920x220"; }, 30s))
        << x.geometry(stage);
}

TEST_F(Stage, AWindowClosedByTheWindowManagerLeavesTheRegistry) {
    testkit::FakeScreenSaver saver;
    start();
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    ASSERT_TRUE(saver.wait_for_calls(1, 30s));
    ASSERT_TRUE(wait_events(1));
    std::string stage;
    ASSERT_TRUE(testkit::wait_until([&] { return !(stage = stage_window()).empty() && x.mapped(stage); }, 30s));
    // Destroys the window from outside, with no close command from the page, so the registry can
    // learn of it only from the window event.
    x.run({"xdotool", "windowclose", stage});
    ASSERT_TRUE(wait_events(2));
    EXPECT_NE(events()[1].find(dummy1_hidden), std::string::npos) << events()[1];
    EXPECT_EQ(keyed("app_stage_aside", "DUMMY1@800x600"), "err:no such LED window");
    ASSERT_TRUE(saver.wait_for_calls(2, 30s));
    EXPECT_EQ(saver.calls()[1].method, "UnInhibit");
    EXPECT_EQ(saver.calls()[1].cookie, saver.calls()[0].cookie);
}

TEST_F(Stage, WithoutAScreenSaverNothingChangesAndNothingIsLogged) {
    start();
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    EXPECT_EQ(keyed("app_stage_close", "DUMMY1@800x600"), "ok:null");
    ASSERT_EQ(open("DUMMY1@800x600"), "ok:null");
    // Open, close and open again each report once; the third report shows the last open was
    // carried out before the program is stopped.
    ASSERT_TRUE(wait_events(3));
    child->kill(SIGTERM);
    ASSERT_TRUE(child->wait(30s));
    // The log is read after the program has ended, so nothing more can be added to it. Dropping
    // the child keeps TearDown from signalling it again.
    child.reset();
    auto log = log_text();
    EXPECT_EQ(log.find("ScreenSaver"), std::string::npos) << log;
    EXPECT_EQ(log.find("inhibit"), std::string::npos) << log;
}

// The tests run inside the namespace, and the program they spawn inherits it, so the service host
// leads to the local server.
int main(int argc, char** argv) { return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace); }
