// Meeting detection in the real program on the rig: recorders on the rig's sound server stand
// in for meeting applications, the program's page runs on the service's https origin (a
// private mount namespace maps the service host to a loopback server), and the cards are read
// from the program's windows over the accessibility bus.
#include "testing/a11y_tree.h"
#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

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

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace;

// The program's main window, left out of the card readings.
const std::string main_frame = "Quelto";

// Waits for "/cmd" to say what to do: "start" begins a recording, "stop" ends it; each answer
// is reported to "/did".
const std::string recording_page = R"(<!doctype html><title>detection</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  for (;;) {
    const cmd = await (await fetch("/cmd", { cache: "no-store" })).text();
    if (!cmd) { await new Promise(function (r) { setTimeout(r, 100); }); continue; }
    let answer;
    try {
      answer = cmd === "start"
        ? "ok:" + JSON.stringify(await I.invoke("audio_start", { onFrame: new I.Channel(function () {}) }))
        : "ok:" + JSON.stringify(await I.invoke("audio_stop", {}));
    } catch (e) { answer = "err:" + String(e); }
    await fetch("/did?" + encodeURIComponent(cmd + "=" + answer));
  }
});
</script>)";

// A recorder on the rig's microphone that calls itself `binary` and `name`.
std::unique_ptr<testkit::Child> recorder(const std::string& binary, const std::string& name) {
    return testkit::Child::spawn({"parecord", "-d", "mic", "--property=application.process.binary=" + binary,
                                  "--property=application.name=" + name, "/dev/null"});
}

class Program {
public:
    explicit Program(const nlohmann::json& settings) {
        auto o = testkit::service_https_options(g_namespace);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->serve("/desktop/welcome/", recording_page);
        m_server->handle("/cmd", [this](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.content_type = "text/plain";
            std::lock_guard lock(m_mutex);
            r.body = std::exchange(m_command, "");
            return r;
        });
        m_server->serve("/did", "ok", "text/plain");
        fs::create_directories(settings_path().parent_path());
        testkit::write_file(settings_path(), settings.dump(2));
        // The rig's session and accessibility buses, with the program's accessibility bridge on.
        testkit::EnvChanges env{{"HOME", (m_dir / "home").string()},
                                {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                                {"XDG_DATA_HOME", (m_dir / "data").string()},
                                {"XDG_STATE_HOME", (m_dir / "state").string()},
                                {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                                {"QUELTO_URL", "https://" + std::string(SERVICE_HOST) + "/"},
                                {"NO_AT_BRIDGE", std::nullopt},
                                {"AT_SPI_BUS_ADDRESS", testkit::accessibility_bus_address()},
                                {"GDK_BACKEND", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}};
        m_child = testkit::Child::spawn({exe}, env);
    }
    ~Program() {
        if (m_child && !m_exited) {
            m_child->kill(SIGTERM);
            m_child->wait(60s);
        }
    }

    testkit::HttpServer& server() { return *m_server; }
    pid_t pid() const { return m_child->pid(); }
    fs::path settings_path() const { return m_dir / "config/app.quelto.desktop/settings.json"; }
    std::string settings_text() const { return testkit::read_file(settings_path()); }
    std::vector<std::string> recent_mic_apps() const {
        auto json = nlohmann::json::parse(settings_text(), nullptr, false);
        if (!json.is_object() || !json.contains("recent_mic_apps")) return {};
        return json["recent_mic_apps"].get<std::vector<std::string>>();
    }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_dir / "state/quelto", ec))
            if (e.path().extension() == ".log") all += testkit::read_file(e.path());
        return all;
    }
    bool log_has(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return testkit::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    std::vector<std::string> task_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) names.push_back(name);
        }
        return names;
    }
    bool has_task(const std::string& name) const {
        auto names = task_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // Tells the page to start or stop a recording; gives its answer.
    std::string page(const std::string& command) {
        auto seen = m_server->requests_to("/did").size();
        {
            std::lock_guard lock(m_mutex);
            m_command = command;
        }
        auto did = m_server->wait_for("/did", 60s, seen + 1);
        return did ? did->query : "(no answer to " + command + ")";
    }
    bool shows(const std::string& label) const {
        testkit::A11yTree tree({pid(), main_frame});
        return tree.find(ATSPI_ROLE_LABEL, label) != nullptr;
    }
    std::optional<int> terminate(std::chrono::milliseconds timeout) {
        m_child->kill(SIGTERM);
        auto status = m_child->wait(timeout);
        m_exited = status.has_value();
        return status;
    }
    std::string err() const { return m_child->err(); }

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::HttpServer> m_server;
    std::unique_ptr<testkit::Child> m_child;
    std::mutex m_mutex;
    std::string m_command;
    bool m_exited = false;
};

nlohmann::json detection_settings() {
    return {{"custom_apps", {{{"id", "zoomtest"}, {"name", "Zoom Test"}}}},
            {"detect_delay_secs", 2},
            {"auto_join", false},
            {"ignored_apps", {"FOO"}},
            {"lang", "en"}};
}

const std::string zoomtest_started = R"(MicStarted([InstalledApp { id: \"zoomtest\", name: \"Zoom Test\" }]))";
const std::string zoomtest_stopped = R"(MicStopped([InstalledApp { id: \"zoomtest\", name: \"Zoom Test\" }]))";

// A query as the page's encodeURIComponent wrote it, decoded.
std::string decode_query(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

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
    Program program(detection_settings());
    ASSERT_TRUE(program.server().wait_for("/cmd", 60s)) << program.err();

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
    ASSERT_EQ(program.page("start").rfind("start%3Dok", 0), 0u) << program.log();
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
    Program program(settings);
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
    ASSERT_TRUE(program.server().wait_for("/cmd", 60s));

    auto meeting = recorder("zoomtest", "Zoom Test");
    auto landed = program.server().wait_for("/landed", 60s);
    ASSERT_TRUE(landed) << program.log();
    EXPECT_EQ(decode_query(landed->query),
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
    Program program(settings);
    ASSERT_TRUE(program.server().wait_for("/cmd", 60s)) << program.err();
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

    Program program(detection_settings());
    ASSERT_TRUE(program.server().wait_for("/cmd", 60s)) << program.err();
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
