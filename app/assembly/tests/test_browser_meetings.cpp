// Meetings in real browsers: Debian's Chromium and Firefox ESR show a Meet call page served on
// the meeting host (the service namespace maps it to a loopback server whose certificate the
// browsers trust), the page opens the microphone, and the real program notices it. Each test
// runs on a session bus and accessibility bus of its own, whose accessibility flag starts
// off as on a desktop without a screen reader; the cards are read from that bus.
#include "detection_program.h"
#include "testing/a11y_bus.h"
#include "testing/browser.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using namespace detection_test;
using testkit::BrowserKind;
using Clock = std::chrono::steady_clock;

namespace {

testkit::ServiceNamespace g_namespace;
const std::string meet_host = "meet.google.com";
const std::string call_url = "https://" + meet_host + "/abc-defg-hij";
const std::string lobby_url = "https://" + meet_host + "/xyz-abcd-efg";
const std::string memo_url = "https://" + std::string(SERVICE_HOST) + "/memo/";

// Opens the microphone at once and reports the outcome to "/mic".
const std::string open_mic = R"(<script>
navigator.mediaDevices.getUserMedia({ audio: true }).then(
  function (s) { window.heldStream = s; fetch("/mic?ok"); },
  function (e) { fetch("/mic?err=" + encodeURIComponent(String(e))); });
</script>)";

// A call in progress, with the controls a real call page has.
const std::string call_page = R"(<!doctype html><html lang="en"><head><title>Meet - abc-defg-hij</title></head>
<body><main><h1>abc-defg-hij</h1>
<button aria-label="Turn off microphone">Mic</button>
<button aria-label="Turn off camera">Camera</button>
<button aria-label="Present now">Present</button>
<button aria-label="Leave call">Leave</button></main>)" + open_mic + "</body></html>";

// The lobby before joining: the microphone is already open for the preview.
const std::string lobby_page = R"(<!doctype html><html lang="en"><head><title>Meet - xyz-abcd-efg</title></head>
<body><main><h1>Ready to join?</h1>
<button aria-label="Turn off microphone">Mic</button>
<button aria-label="Turn off camera">Camera</button>
<button>Join now</button></main>)" + open_mic + "</body></html>";

const std::string memo_page = R"(<!doctype html><html lang="en"><head><title>Voice memo</title></head>
<body><h1>Voice memo</h1><button>Stop</button>)" + open_mic + "</body></html>";

// The note page the start card opens: it records and tells "/frames" how many frames came.
const std::string note_page = R"(<!doctype html><title>note</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  let frames = 0;
  try {
    await I.invoke("audio_start", { onFrame: new I.Channel(function () { frames++; }) });
  } catch (e) { fetch("/frames?err=" + encodeURIComponent(String(e))); return; }
  setInterval(function () { fetch("/frames?" + frames); }, 250);
});
</script>)";

nlohmann::json settings() {
    return {{"detect_delay_secs", 2}, {"auto_join", false}, {"lang", "en"}};
}

// The id the detector gives the browser: its program's name.
std::string app_id(BrowserKind kind) { return kind == BrowserKind::chromium ? "chromium" : "firefox-esr"; }

// One desktop per test process: this process reads cards from its accessibility bus, and
// libatspi keeps the first bus it was given.
testkit::PrivateDesktop& desktop() {
    static testkit::PrivateDesktop d;
    static const bool init = [] {
        if (d.a11y.address()) {
            setenv("AT_SPI_BUS_ADDRESS", d.a11y.address()->c_str(), 1);
            return atspi_init() <= 1;
        }
        return false;
    }();
    (void)init;
    return d;
}

class BrowserMeeting : public ::testing::TestWithParam<BrowserKind> {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        QUELTO_REQUIRE_PULSE();
        if (auto why = testkit::missing_browser(GetParam())) GTEST_SKIP() << *why;
        ASSERT_EQ(g_namespace.error, "");
        ASSERT_TRUE(desktop().bus.up());
        ASSERT_TRUE(desktop().a11y.address()) << "at-spi-bus-launcher did not come up";
        ASSERT_TRUE(desktop().a11y.set_enabled(false));
        ASSERT_EQ(testkit::trust_ca_in_browsers(g_namespace.ca_file), "");
    }

    std::unique_ptr<Program> start_program() {
        auto program = std::make_unique<Program>(g_namespace, settings(), desktop().env());
        auto& server = program->server();
        server.serve("/abc-defg-hij", call_page);
        server.serve("/xyz-abcd-efg", lobby_page);
        server.serve("/memo/", memo_page);
        server.serve("/mic", "ok", "text/plain");
        server.serve("/notes/new", note_page);
        server.serve("/frames", "ok", "text/plain");
        return program;
    }

    std::unique_ptr<testkit::Browser> open(const std::string& url) {
        return testkit::Browser::open(GetParam(), url, m_dir.path(), desktop().env());
    }

    // The detector's log lines for this browser.
    std::string started() const { return "MicStarted([InstalledApp { id: \\\"" + app_id(GetParam()) + "\\\""; }
    std::string stopped() const { return "MicStopped([InstalledApp { id: \\\"" + app_id(GetParam()) + "\\\""; }

    testkit::TempDir m_dir;
};

// The frames the note page counted so far; -1 before it reported.
long frames_seen(testkit::HttpServer& server) {
    auto reports = server.requests_to("/frames");
    if (reports.empty()) return -1;
    const auto& q = reports.back().query;
    return q.find_first_not_of("0123456789") == std::string::npos && !q.empty() ? std::stol(q) : -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

// Accessibility off, as on a default desktop: the onboarding request turns it on; the call's
// microphone start gives a start card that fits on the screen; "Take notes" starts a recording
// that runs on while the call holds the microphone; closing the tab ends the browser's use.
TEST_P(BrowserMeeting, CallGivesAStartCardAndNotesRunOn) {
    auto program = start_program();
    ASSERT_TRUE(program->ready()) << program->err() << program->log();

    EXPECT_EQ(nlohmann::json::parse(program->invoke("onboarding_status").substr(3), nullptr, false)
                  .value("accessibility", ""),
              "not_asked");
    ASSERT_EQ(program->invoke("onboarding_request", {{"kind", "accessibility"}}), "ok:null");
    EXPECT_EQ(desktop().a11y.enabled(), true);
    EXPECT_EQ(nlohmann::json::parse(program->invoke("onboarding_status").substr(3), nullptr, false)
                  .value("accessibility", ""),
              "granted");

    const auto t0 = Clock::now();
    auto browser = open(call_url);
    ASSERT_TRUE(browser);
    auto mic = program->server().wait_for("/mic", 90s);
    ASSERT_TRUE(mic) << browser->child().err();
    ASSERT_EQ(mic->query, "ok");
    EXPECT_TRUE(testkit::has_record_stream(testkit::browser_facts(GetParam()).record_stream));
    ASSERT_TRUE(program->log_has(started(), 60s)) << program->log();

    const testkit::A11yScope cards{program->pid(), main_frame};
    ASSERT_EQ(testkit::wait_for_texts(cards, {"Google Meet meeting started"}, {"Take notes"}, {}, 60s), "")
        << program->log();
    std::cout << testkit::browser_facts(GetParam()).name << ": start card " << seconds(Clock::now() - t0)
              << " s after the page opened\n";
    auto frame = testkit::window_box_of(cards, "Google Meet meeting started");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 360);
    EXPECT_GE(frame->x, 0);
    EXPECT_LE(frame->x + frame->width, 1920);

    ASSERT_TRUE(testkit::press(cards, "Take notes"));
    ASSERT_TRUE(testkit::wait_until([&] { return frames_seen(program->server()) > 0; }, 60s))
        << program->log() << program->err();
    // The recording runs on beside the call: frames keep coming and the program lives.
    const long before = frames_seen(program->server());
    ASSERT_TRUE(testkit::wait_until([&] { return frames_seen(program->server()) > before + 10; }, 30s))
        << program->log();
    EXPECT_FALSE(program->ended()) << program->err();
    EXPECT_TRUE(testkit::has_record_stream(testkit::browser_facts(GetParam()).record_stream));

    ASSERT_TRUE(browser->close_tab());
    EXPECT_TRUE(program->log_has(stopped(), 60s)) << program->log();
    EXPECT_FALSE(program->ended()) << program->err();
}

// With accessibility on, notes the page starts after it sent nothing for a while, as between
// meetings: WebKit lets go of the JavaScript context of its messages after ten idle seconds,
// while the page's wait for native messages is still open. The recording runs on beside the
// call and the page keeps getting answers.
TEST_P(BrowserMeeting, RecordingFromAQuietPageRunsOn) {
    ASSERT_TRUE(desktop().a11y.set_enabled(true));
    auto program = start_program();
    ASSERT_TRUE(program->ready()) << program->err() << program->log();
    auto browser = open(call_url);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(program->server().wait_for("/mic", 90s)) << browser->child().err();
    ASSERT_TRUE(program->log_has(started(), 60s)) << program->log();
    // The page has sent nothing since its load; it stays quiet well past those ten seconds.
    std::this_thread::sleep_for(20s);

    ASSERT_TRUE(program->invoke("audio_start").starts_with("ok")) << program->log() << program->err();
    // Every answer goes back through the bridge the frames stream through.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(program->invoke("audio_devices").starts_with("ok:")) << program->log() << program->err();
    EXPECT_FALSE(program->ended()) << program->err();
    EXPECT_TRUE(program->invoke("audio_stop").starts_with("ok")) << program->log() << program->err();
}

// The lobby and a page that is no meeting use the microphone too, and give no start card.
TEST_P(BrowserMeeting, LobbyAndOtherPagesGiveNoCard) {
    ASSERT_TRUE(desktop().a11y.set_enabled(true));
    auto program = start_program();
    ASSERT_TRUE(program->ready()) << program->err() << program->log();
    for (const auto& url : {lobby_url, memo_url}) {
        SCOPED_TRACE(url);
        const auto mics = program->server().requests_to("/mic").size();
        const auto decided = program->log().size();
        auto browser = open(url);
        auto mic = program->server().wait_for("/mic", 90s, mics + 1);
        ASSERT_TRUE(mic);
        ASSERT_EQ(mic->query, "ok");
        // The decision ends with the browser's windows read and no meeting in them.
        ASSERT_TRUE(testkit::wait_until(
            [&] { return program->log().find("browser shows no meeting", decided) != std::string::npos; }, 60s))
            << program->log();
        EXPECT_FALSE(program->shows("Google Meet meeting started"));
        EXPECT_FALSE(program->shows("Take notes"));
        browser.reset();
        ASSERT_TRUE(testkit::wait_until(
            [&] { return program->log().find(stopped(), decided) != std::string::npos; }, 60s))
            << program->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserMeeting, ::testing::Values(BrowserKind::chromium, BrowserKind::firefox),
                         [](const auto& info) {
                             return std::string(info.param == BrowserKind::chromium ? "Chromium" : "Firefox");
                         });

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace, {meet_host});
}
