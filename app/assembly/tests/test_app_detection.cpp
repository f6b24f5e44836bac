// Meeting detection in the real program on the rig: recorders on the rig's sound server stand
// in for meeting applications, the program's page runs on the service's https origin (a
// private mount namespace maps the service host to a loopback server), and the cards are read
// from the program's windows over the accessibility bus.
#include "detection_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using namespace detection_test;

namespace {

testkit::ServiceNamespace g_namespace;

nlohmann::json detection_settings() {
    return {{"custom_apps", {{{"id", "zoomtest"}, {"name", "Zoom Test"}}}},
            {"detect_delay_secs", 2},
            {"auto_join", false},
            {"ignored_apps", {"FOO"}},
            {"lang", "en"}};
}

const std::string zoomtest_started = R"(MicStarted([InstalledApp { id: \"zoomtest\", name: \"Zoom Test\" }]))";
const std::string zoomtest_stopped = R"(MicStopped([InstalledApp { id: \"zoomtest\", name: \"Zoom Test\" }]))";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

// A meeting application's microphone start raises the start card after the delay; the page's
// own recording takes it away and is never reported; the application's stop raises the end
// card ten seconds later unless it came back in between; other recorders are remembered unless
// ignored.
TEST(AppDetection, StartCardRecordingAndEndCard) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    Program program(g_namespace, detection_settings());
    ASSERT_TRUE(program.ready()) << program.err();

    // Other microphone users: an ignored one is skipped, the next is remembered first.
    auto ignored = recorder("foo", "Foo");
    ASSERT_TRUE(program.log_has(R"(id: \"foo\")")) << program.log();
    auto other = recorder("barrec", "Bar");
    ASSERT_TRUE(testkit::wait_until([&] { return !program.recent_mic_apps().empty(); }, 30s)) << program.log();
    EXPECT_EQ(program.recent_mic_apps(), std::vector<std::string>{"barrec"}) << program.settings_text();
    ignored.reset();
    other.reset();

    // 1. The start card, not before the delay.
    const auto t_start = Clock::now();
    auto meeting = recorder("zoomtest", "Zoom Test");
    ASSERT_TRUE(program.log_has(zoomtest_started)) << program.log();
    const auto t_detected = Clock::now();
    EXPECT_EQ(testkit::wait_for_texts({program.pid(), main_frame},
                                      {"Zoom Test meeting started", "Take notes from your mic and the call?"},
                                      {"Take notes"}),
              "");
    const auto t_card = Clock::now();
    std::cout << "detected within " << seconds(t_detected - t_start) << " s, start card after "
              << seconds(t_card - t_start) << " s (delay 2 s)\n";
    EXPECT_GE(t_card - t_start, 2s);
    for (const char* name : {"quelto-detect", "pulseaudio-mic-", "meeting-atspi"})
        EXPECT_TRUE(program.has_task(name)) << name;

    // 2. The page records: the card goes; the program's own stream is never reported.
    const auto recent_before = program.recent_mic_apps();
    ASSERT_EQ(program.invoke("audio_start").rfind("ok", 0), 0u) << program.log();
    EXPECT_TRUE(testkit::wait_until([&] { return !program.shows("Zoom Test meeting started"); }, 30s));

    // 3. The meeting application stops and comes back at once: its first stop raises no card;
    //    the second stop raises the end card ten seconds later.
    meeting->kill(SIGTERM);
    ASSERT_TRUE(program.log_has(zoomtest_stopped)) << program.log();
    meeting = recorder("zoomtest", "Zoom Test");
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            auto log = program.log();
            auto stop = log.find(zoomtest_stopped);
            return stop != std::string::npos && log.find(zoomtest_started, stop) != std::string::npos;
        },
        30s))
        << program.log();
    const auto t_stop = Clock::now();
    meeting->kill(SIGTERM);
    EXPECT_EQ(testkit::wait_for_texts({program.pid(), main_frame},
                                      {"Has the meeting ended?", "Call went quiet; stopping in 60s."}, {"Finish now"}),
              "");
    const auto t_end = Clock::now();
    std::cout << "end card " << seconds(t_end - t_stop) << " s after the last stop\n";
    EXPECT_GE(t_end - t_stop, 10s);

    auto log = program.log();
    EXPECT_EQ(log.find("quelto-desktop"), std::string::npos) << log;
    EXPECT_EQ(program.recent_mic_apps(), recent_before);

    auto status = program.terminate(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// With "auto_notes" on and the agenda's Zoom meeting running, notes start at once, titled with
// the meeting's name.
TEST(AppDetection, AgendaMeetingStartsNotesWithAutoNotes) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    auto settings = detection_settings();
    settings["auto_notes"] = true;
    Program program(g_namespace, settings);
    const auto now = std::chrono::system_clock::now();
    nlohmann::json agenda = {{"calendars", 1},
                             {"events",
                              {{{"id", "e1"},
                                {"name", "Weekly sync & plan"},
                                {"start", testkit::utc_rfc3339(now - 5min)},
                                {"end", testkit::utc_rfc3339(now + 55min)},
                                {"url", "https://zoom.us/j/1234567890"},
                                {"platform", "zoom"},
                                {"bot", false}}}}};
    program.server().serve("/desktop/agenda/", agenda.dump(), "application/json");
    program.server().serve("/notes/new", R"(<!doctype html><script>
fetch("/landed?" + encodeURIComponent(location.pathname + location.search + location.hash));
</script>)");
    program.server().serve("/landed", "ok", "text/plain");
    ASSERT_TRUE(program.server().wait_for("/desktop/agenda/", 60s)) << program.err();
    ASSERT_TRUE(program.ready());

    auto meeting = recorder("zoomtest", "Zoom Test");
    auto landed = program.server().wait_for("/landed", 60s);
    ASSERT_TRUE(landed) << program.log();
    EXPECT_EQ(testkit::percent_decoded(landed->query),
              "/notes/new?share=private#quelto-record&title=Weekly%20sync%20%26%20plan");
    EXPECT_FALSE(program.shows("Zoom Test meeting started"));
}

// SIGTERM while a decision waits: the program exits 0 without waiting for it, and no card.
TEST(AppDetection, SigtermWhileADecisionWaits) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    auto settings = detection_settings();
    settings["detect_delay_secs"] = 120;
    Program program(g_namespace, settings);
    ASSERT_TRUE(program.ready()) << program.err();
    auto meeting = recorder("zoomtest", "Zoom Test");
    ASSERT_TRUE(program.log_has(zoomtest_started)) << program.log();
    const auto t0 = Clock::now();
    auto status = program.terminate(60s); // well within the decision's 120-second wait
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::cout << "exited " << seconds(Clock::now() - t0) << " s after SIGTERM\n";
}

// Quitting while a decision waits for a slow accessibility inspection: the program ends at once
// rather than when the inspection gives up (its deadline is 30 s).
TEST(AppDetection, QuitDuringASlowInspection) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir bin;
    fs::create_symlink(QUELTO_ATSPI_SLOW_APP, bin / "zoom");
    auto slow_zoom = testkit::Child::spawn({(bin / "zoom").string()});
    ASSERT_TRUE(testkit::wait_until([&] { return slow_zoom->out().find("ready") != std::string::npos; }, 30s))
        << slow_zoom->err();

    Program program(g_namespace, detection_settings());
    ASSERT_TRUE(program.ready()) << program.err();
    auto meeting = recorder("zoomtest", "Zoom Test");
    ASSERT_TRUE(testkit::wait_until([&] { return slow_zoom->out().find("asked") != std::string::npos; }, 60s))
        << program.log();
    const auto t0 = Clock::now();
    auto status = program.terminate(60s);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::cout << "exited " << seconds(took) << " s after SIGTERM during the inspection\n";
    EXPECT_LT(took, 15s) << "the quit waited for the inspection";
}

int main(int argc, char** argv) {
    // Read the program's windows on the rig's accessibility bus, named outright as the program is.
    testkit::init_accessibility();
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
