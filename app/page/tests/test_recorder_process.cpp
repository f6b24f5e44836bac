// The real program's recorder window on the rig's display (Xvfb with openbox), its page on the
// service's https origin in a private mount namespace: the page opens, reuses and re-points the
// recorder window; the window is read as the window manager sees it; during a real recording
// the floating recorder follows the focus between the main window and another program's.
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"
#include "testing/test_windows.h"
#include "testing/x11.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
const std::string origin = "https://" + std::string(SERVICE_HOST);
testkit::ServiceNamespace g_namespace;

// The driver page; it reports every page action.
const std::string driver_page = testkit::page_driver_html("driver", R"(
  await I.listen("quelto://action", function (e) { fetch("/action?" + encodeURIComponent(e.payload.action)); });
)");

// A recording page: says where it is and what the window gave it.
const std::string recording_page = R"(<!doctype html><title>recording</title><script>
fetch("/loaded?" + encodeURIComponent(JSON.stringify({
  path: location.pathname,
  bridge: typeof window.__QUELTO_IPC__,
  target: typeof window.__QUELTO_TARGET__,
  lang: typeof window.__QUELTO_LANG__
})));
</script>)";

// One run of the program with its page server and driver.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_namespace.error, "");
        session = std::make_unique<testkit::SessionBus>(dir / "run/bus");
        ASSERT_TRUE(session->up());
        auto o = testkit::service_https_options(g_namespace);
        server = std::make_unique<testkit::HttpServer>(o);
        server->serve("/desktop/welcome/", driver_page);
        server->serve("/recordings/*", recording_page);
        for (const char* path : {"/action", "/loaded"}) server->serve(path, "ok", "text/plain");
        driver = std::make_unique<testkit::PageDriver>(*server);
    }

    void TearDown() override {
        if (child) {
            child->kill(SIGTERM);
            child->wait(30s);
        }
    }

    void start(testkit::EnvChanges extra = {}) {
        auto env = testkit::program_env(dir.path(), *session, origin + "/");
        for (auto& [k, v] : extra) env[k] = v;
        child = testkit::Child::spawn({exe}, env);
        ASSERT_TRUE(driver->ready()) << child->err();
        ASSERT_TRUE(testkit::wait_until([&] { return x.windows("Quelto").size() == 1; }, 30s));
        main_window = x.windows("Quelto").front();
        ASSERT_TRUE(testkit::wait_until([&] { return x.active() == main_window; }, 30s)) << x.active();
    }

    // Runs one command on the page; "ok:<json>" or "err:<text>".
    std::string call(const std::string& command, const std::string& args = "{}") { return driver->call(command, args); }
    std::string open(const std::string& url) { return call("app_recorder_open", R"({"url":")" + url + R"("})"); }

    // The recorder's window once it shows: the visible "Quelto" that is not the main window.
    std::string recorder_window() {
        std::string found;
        testkit::wait_until(
            [&] {
                for (const auto& id : x.windows("Quelto"))
                    if (id != main_window) found = id;
                return !found.empty();
            },
            30s);
        return found;
    }

    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests_to("/action")) out.push_back(r.query);
        return out;
    }
    // Waits for the n-th page action (counting from 1); gives it.
    std::string action(std::size_t n) {
        if (!server->wait_for("/action", 30s, n)) return "none";
        return actions().at(n - 1);
    }
    void activate(const std::string& id) {
        x.run({"xdotool", "windowactivate", "--sync", id});
        ASSERT_TRUE(testkit::wait_until([&] { return x.active() == id; }, 30s)) << x.active();
    }
    bool gone(const std::string& id) {
        return testkit::wait_until([&] { return x.run({"xwininfo", "-id", id}).status != 0; }, 30s);
    }

    std::string log() const { return testkit::program_log(dir.path()); }

    std::vector<std::string> loads() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests_to("/loaded")) out.push_back(qurl::percent_decode(r.query));
        return out;
    }

    testkit::TempDir dir;
    std::unique_ptr<testkit::SessionBus> session;
    std::unique_ptr<testkit::HttpServer> server;
    std::unique_ptr<testkit::PageDriver> driver;
    std::unique_ptr<testkit::Child> child;
    testkit::X11 x;
    std::string main_window;
};

TEST_F(Recorder, OnlyRecordingPagesOfTheServiceAreOpened) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(open(""), "err:bad url");
    EXPECT_EQ(open("/recordings/1"), "err:bad url");
    EXPECT_EQ(open(origin + "/recordings"), "err:not a recording page");
    EXPECT_EQ(open("http://" + std::string(SERVICE_HOST) + "/recordings/1"), "err:not a recording page");
    EXPECT_EQ(open(origin + ":8443/recordings/1"), "err:not a recording page");
    EXPECT_EQ(open(origin + "/notes/1"), "err:not a recording page");
    EXPECT_EQ(call("app_recorder_open", "{}"),
              "err:invalid args `url` for command `app_recorder_open`: command app_recorder_open missing required key url");
    EXPECT_EQ(x.windows("Quelto"), (std::vector<std::string>{main_window}));
    EXPECT_TRUE(server->requests_to("/loaded").empty());
}

TEST_F(Recorder, OpensAboveEverythingInTheCornerWithoutTakingTheFocusAndIsReused) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    auto recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(recorder); }, 30s));
    ASSERT_TRUE(server->wait_for("/loaded", 30s));
    EXPECT_EQ(loads(), (std::vector<std::string>{R"({"path":"/recordings/1","bridge":"object","target":"undefined","lang":"undefined"})"}));
    auto page = server->requests_to("/recordings/1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.front().header("user-agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
              "Safari/605.1.15 QueltoDesktop/0.7.5");

    // The window manager's view of it, once it has settled the window's state.
    ASSERT_TRUE(testkit::wait_until([&] { return x.prop(recorder, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }, 30s))
        << x.prop(recorder, "_NET_WM_STATE");
    auto state = x.prop(recorder, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(x.prop(recorder, "_NET_WM_DESKTOP").find("= 4294967295"), std::string::npos)
        << x.prop(recorder, "_NET_WM_DESKTOP");
    auto hints = x.prop(recorder, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: 300 by 220"), std::string::npos) << hints;
    // Flags, then functions: everything but minimising and maximising.
    auto motif = x.prop(recorder, "_MOTIF_WM_HINTS");
    EXPECT_NE(motif.find(", 0x19,"), std::string::npos) << motif;
    auto info = x.info(recorder);
    std::cout << "recorder at " << info["Absolute upper-left X"] << "," << info["Absolute upper-left Y"] << " "
              << info["Width"] << "x" << info["Height"] << ", frame offset " << info["Relative upper-left X"] << ","
              << info["Relative upper-left Y"] << "\n";
    EXPECT_EQ(info["Width"], 360);
    EXPECT_EQ(info["Height"], 480);
    // The frame's bottom-right corner 16 px inside the work area's.
    auto area = x.workarea();
    ASSERT_EQ(area.size(), 4u);
    EXPECT_EQ(x.frame_corner(recorder), std::make_pair(area[0] + area[2] - 16, area[1] + area[3] - 16));
    EXPECT_EQ(x.active(), main_window);

    // The same address again: shown as it is, no new load; another: the window goes there.
    EXPECT_EQ(open(origin + "/recordings/1"), "ok:null");
    EXPECT_EQ(open(origin + "/recordings/2"), "ok:null");
    ASSERT_TRUE(server->wait_for("/loaded", 30s, 2));
    auto seen = loads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find(R"("path":"/recordings/2")"), std::string::npos) << seen[1];
    EXPECT_EQ(server->requests_to("/recordings/1").size(), 1u);
    EXPECT_EQ(x.windows("Quelto").size(), 2u);
    EXPECT_EQ(x.active(), main_window);
}

// A bottom panel (a window with a strut, as panels set it): the recorder's frame stays out of
// it, 16 px above it and from the screen's right edge.
TEST_F(Recorder, OpensClearOfABottomPanel) {
    testkit::TestWindows panel(QUELTO_TEST_WINDOWS, {"name=p,class=panel,title=Panel,w=1920,h=42,rgb=202020"});
    ASSERT_TRUE(panel.ready()) << panel.err();
    const std::string id = testkit::TestWindows::hex(panel.id("p"));
    const auto screen = x.workarea();
    ASSERT_EQ(screen.size(), 4u);
    for (const char* name : {"_NET_WM_STRUT_PARTIAL", "_NET_WM_STRUT"}) {
        std::string values = "0,0,0,42";
        if (std::string(name) == "_NET_WM_STRUT_PARTIAL") values += ",0,0,0,0,0,0,0,1919";
        ASSERT_EQ(x.run({"xprop", "-id", id, "-f", name, "32c", "-set", name, values}).status, 0);
    }
    ASSERT_TRUE(testkit::wait_until([&] { auto a = x.workarea(); return a.size() == 4 && a[3] == screen[3] - 42; }, 30s))
        << "the window manager did not take the strut";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    auto recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(recorder); }, 30s));
    const auto area = x.workarea();
    const auto wanted = std::make_pair(area[0] + area[2] - 16, area[1] + area[3] - 16);
    EXPECT_TRUE(testkit::wait_until([&] { return x.frame_corner(recorder) == wanted; }, 30s))
        << x.frame_corner(recorder).first << "," << x.frame_corner(recorder).second << " against " << wanted.first
        << "," << wanted.second;
}

TEST_F(Recorder, DuringARecordingItHidesWhenTheUserLeavesAndClosesWhenTheyComeBack) {
    testkit::park_pointer();
    testkit::TestWindows other(QUELTO_TEST_WINDOWS, {"name=o,class=other,title=Other,w=400,h=300,rgb=3366cc"});
    ASSERT_TRUE(other.ready()) << other.err();
    auto other_window = std::to_string(other.id("o")); // as xdotool names windows
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("desktop_settings_set", R"({"key":"floating_recorder","value":true})"), "ok:null");
    auto started = call("audio_start", "{}");
    ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;

    // Opened from the main window: it stays while the main window has the focus. The user goes
    // to another program and no meeting app is active: hidden, not closed.
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    auto recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(recorder); }, 30s));
    ASSERT_NO_FATAL_FAILURE(activate(other_window));
    EXPECT_TRUE(testkit::wait_until([&] { return !x.mapped(recorder); }, 30s));
    EXPECT_EQ(x.run({"xwininfo", "-id", recorder}).status, 0) << "closed rather than hidden";

    // Back to the main window: the loop closes it as the program's own close.
    ASSERT_NO_FATAL_FAILURE(activate(main_window));
    EXPECT_EQ(action(1), "recorder_closed");
    EXPECT_TRUE(gone(recorder));

    // Closed through the window manager: the page hears of it as well.
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    x.run({"xdotool", "windowclose", recorder});
    EXPECT_EQ(action(2), "recorder_closed");

    // audio_stop closes an open recorder.
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    auto stopped = call("audio_stop", "{}");
    EXPECT_EQ(stopped.rfind("ok:{", 0), 0u) << stopped;
    EXPECT_EQ(action(3), "recorder_closed");
    EXPECT_TRUE(gone(recorder));
    EXPECT_EQ(actions(), (std::vector<std::string>{"recorder_closed", "recorder_closed", "recorder_closed"}));
}

// A recorder on the rig's microphone that calls itself "zoom", a catalogued meeting app.
std::unique_ptr<testkit::Child> meeting_app() {
    return testkit::Child::spawn({"parecord", "-d", "mic", "--property=application.process.binary=zoom",
                                  "--property=application.name=Zoom", "/dev/null"});
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(Recorder, WithAMeetingAppActiveThePageIsAskedForTheRecorderWhileTheUserIsElsewhere) {
    testkit::park_pointer();
    testkit::TestWindows other(QUELTO_TEST_WINDOWS, {"name=o,class=other,title=Other,w=400,h=300,rgb=3366cc"});
    ASSERT_TRUE(other.ready()) << other.err();
    auto other_window = std::to_string(other.id("o"));
    ASSERT_NO_FATAL_FAILURE(start());
    // The setup step has run once the page is up; a build without meeting detection says so.
    if (log().find(R"(not part of this build; skipped step="meeting detection")") != std::string::npos)
        GTEST_SKIP() << "meeting detection is not part of this build";
    ASSERT_EQ(call("desktop_settings_set", R"({"key":"floating_recorder","value":true})"), "ok:null");
    auto started = call("audio_start", "{}");
    ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
    auto meeting = meeting_app();
    ASSERT_TRUE(testkit::wait_until([&] { return log().find(R"(MicStarted([InstalledApp { id: \"zoom\")") != std::string::npos; }, 30s))
        << log();

    // Elsewhere: "pip_open" on every turn until the page opens the recorder.
    ASSERT_NO_FATAL_FAILURE(activate(other_window));
    ASSERT_EQ(action(1), "pip_open");
    ASSERT_EQ(action(2), "pip_open");
    ASSERT_EQ(action(3), "pip_open");
    auto asked = server->requests_to("/action");
    std::cout << "pip_open every " << seconds(asked[1].time - asked[0].time) << " s, then "
              << seconds(asked[2].time - asked[1].time) << " s\n";
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    auto at_open = actions().size();
    auto recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(recorder); }, 30s));

    // Back on the main window: closed by the loop. At most a turn already under way when the
    // window came asked once more.
    ASSERT_NO_FATAL_FAILURE(activate(main_window));
    ASSERT_TRUE(testkit::wait_until([&] {
        auto all = actions();
        return std::find(all.begin() + at_open, all.end(), "recorder_closed") != all.end();
    }, 30s)) << ::testing::PrintToString(actions());
    auto all = actions();
    auto closed = std::find(all.begin() + at_open, all.end(), "recorder_closed");
    EXPECT_LE(std::count(all.begin() + at_open, closed, "pip_open"), 1) << ::testing::PrintToString(all);
    EXPECT_TRUE(gone(recorder));

    // Elsewhere again: asked for again; the user closes the recorder through the window
    // manager: no more asking until the page opens it.
    auto before = actions().size();
    ASSERT_NO_FATAL_FAILURE(activate(other_window));
    ASSERT_TRUE(server->wait_for("/action", 30s, before + 1));
    EXPECT_EQ(actions().at(before), "pip_open");
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    ASSERT_TRUE(testkit::wait_until([&] { return x.mapped(recorder); }, 30s));
    auto before_close = actions().size();
    x.run({"xdotool", "windowclose", recorder});
    ASSERT_TRUE(testkit::wait_until([&] {
        all = actions();
        return std::find(all.begin() + before_close, all.end(), "recorder_closed") != all.end();
    }, 30s));
    ASSERT_TRUE(gone(recorder));
    auto after_close = actions().size();
    ASSERT_NO_FATAL_FAILURE(activate(main_window));
    ASSERT_NO_FATAL_FAILURE(activate(other_window));
    ASSERT_EQ(open(origin + "/recordings/1"), "ok:null");
    all = actions();
    EXPECT_EQ(std::count(all.begin() + after_close, all.end(), "pip_open"), 0) << ::testing::PrintToString(all);

    // audio_stop closes it.
    recorder = recorder_window();
    ASSERT_FALSE(recorder.empty());
    auto stopped = call("audio_stop", "{}");
    EXPECT_EQ(stopped.rfind("ok:{", 0), 0u) << stopped;
    EXPECT_TRUE(gone(recorder));
    EXPECT_TRUE(testkit::wait_until([&] { return actions().back() == "recorder_closed"; }, 30s))
        << ::testing::PrintToString(actions());
}

} // namespace

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
