// The real program on the service's own https origin (a private mount namespace maps the
// service host to a loopback HTTPS server on port 443): its page reaches the clipboard, the
// autostart entry and desktop notifications through the assembled desktop services.
#include "audio_testing/private_pulse.h"
#include "testing/fake_notifications.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace;

// The program's environment: private folders and session, the service through the namespace.
testkit::EnvChanges program_env(const testkit::TempDir& dir, const testkit::SessionBus& session) {
    return testkit::program_env(dir.path(), session, "https://" + std::string(SERVICE_HOST) + "/");
}

} // namespace

TEST(AppServices, ClipboardAutostartAndNotificationFromTheServicePage) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir dir;
    testkit::SessionBus session(dir / "run/bus");
    ASSERT_TRUE(session.up());
    testkit::ScopedEnv bus_env(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", session.address()}});
    testkit::FakeNotifications notifications;

    auto o = testkit::service_https_options(g_namespace);
    testkit::HttpServer server(o);
    server.serve("/desktop/welcome/", testkit::page_driver_html("services"));
    testkit::PageDriver driver(server);
    driver.release(R"([
      ["app_copy_text", {"text": "copied from the page"}],
      ["desktop_settings_set", {"key": "autostart", "value": true}],
      ["app_note_taken", {"id": "n1"}],
      ["app_note_ready", {"id": "n1", "title": "Weekly sync", "path": "/notes/n1"}]
    ])");

    auto autostart = dir / "config/autostart/quelto-desktop.desktop";
    auto child = testkit::Child::spawn({exe}, program_env(dir, session));
    ASSERT_TRUE(driver.wait_answers(4, 60s)) << child->err();
    auto answers = driver.answers();
    EXPECT_EQ(answers[0].labelled(), "app_copy_text=ok:null");
    EXPECT_EQ(answers[1].labelled(), "desktop_settings_set=ok:null");
    EXPECT_EQ(answers[3].labelled(), "app_note_ready=ok:null");

    auto clip = testkit::run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(clip.out, "copied from the page");
    EXPECT_TRUE(std::filesystem::exists(autostart));
    ASSERT_TRUE(notifications.wait_for_calls(1, 30s));
    EXPECT_EQ(notifications.calls()[0].app_name, "Quelto");
    EXPECT_EQ(notifications.calls()[0].body, "Weekly sync");

    // Turning autostart off removes the entry.
    driver.release(R"([["desktop_settings_set", {"key": "autostart", "value": false}]])");
    ASSERT_TRUE(driver.wait_answers(5, 30s));
    EXPECT_EQ(driver.answers()[4].labelled(), "desktop_settings_set=ok:null");
    EXPECT_FALSE(std::filesystem::exists(autostart));

    testkit::stop_program(*child);
}

namespace {

// Starts a recording and never ends the note itself.
const std::string recording_page = R"(<!doctype html><title>recording</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  const ch = new I.Channel(function () {});
  let answer;
  try { answer = "ok:" + JSON.stringify(await I.invoke("audio_start", { onFrame: ch })); }
  catch (e) { answer = "err:" + String(e); }
  fetch("/started?" + encodeURIComponent(answer));
});
</script>)";

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::string read_log(const testkit::TempDir& dir) { return testkit::program_log(dir.path()); }

std::vector<std::filesystem::path> wav_files(const std::filesystem::path& recordings) {
    std::vector<std::filesystem::path> wavs;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".wav") wavs.push_back(it->path());
    return wavs;
}

// Every backup is a complete WAV file: its header counts every byte written.
void expect_complete_wavs(const std::filesystem::path& recordings) {
    auto wavs = wav_files(recordings);
    ASSERT_FALSE(wavs.empty());
    for (const auto& wav : wavs) {
        std::string bytes = testkit::read_file(wav);
        ASSERT_GE(bytes.size(), 44u) << wav;
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << wav;
    }
}

} // namespace

// SIGTERM takes the tray's quit path: the page is told "end"; when it does not end the note,
// native capture is stopped after 6 s, the backups are finalised and the process exits 0.
TEST(AppServices, SigtermEndsARunningRecordingAndExits) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir dir;
    testkit::SessionBus session(dir / "run/bus");
    ASSERT_TRUE(session.up());
    auto o = testkit::service_https_options(g_namespace);
    testkit::HttpServer server(o);
    server.serve("/desktop/welcome/", recording_page);
    server.serve("/started", "ok", "text/plain");
    auto child = testkit::Child::spawn({exe}, program_env(dir, session));
    auto started = server.wait_for("/started", 60s);
    ASSERT_TRUE(started) << child->err();
    ASSERT_EQ(started->query.rfind("ok", 0), 0u) << started->query;
    // The recording runs: its backups hold audio.
    const auto recordings = dir / "data/app.quelto.desktop/recordings";
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->path().extension() == ".wav" && it->file_size(ec) > 44) return true;
            return false;
        },
        30s));

    auto t0 = std::chrono::steady_clock::now();
    child->kill(SIGTERM);
    auto read_log = [&] { return ::read_log(dir); };
    // The delayed quit gives up after about 9.5 s; the deadline is generous for a loaded machine.
    auto status = child->wait(60s);
    ASSERT_TRUE(status) << read_log();
    EXPECT_EQ(*status, 0);
    auto took = std::chrono::steady_clock::now() - t0;
    std::cout << "exited " << std::chrono::duration<double>(took).count() << " s after SIGTERM\n";
    EXPECT_GE(took, 6s); // the fallback's wait

    std::string log = read_log();
    EXPECT_NE(log.find("the page did not end the note; stopping native capture"), std::string::npos) << log;

    expect_complete_wavs(recordings);
}

namespace {

// Ignores "end". Asks for a recording while the sound server is held (/hold), so the start
// stays on its way until the test lets the server go; meanwhile (/starting) the test sends
// "end" through the path under test. Reports whether "end" came before the start had
// answered, and later whether a recording was left running.
const std::string ignoring_page = R"(<!doctype html><title>ignoring</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  let answered = false;
  await I.listen("quelto://action", async function (event) {
    if (event.payload.action !== "end") return;
    fetch("/end?during_start=" + (answered ? "0" : "1"));
    // Later, when the test says so, looks whether a recording is left to stop (null: none).
    while ((await (await fetch("/may-stop", { cache: "no-store" })).text()) !== "go")
      await new Promise(function (r) { setTimeout(r, 300); });
    let answer;
    try { answer = "ok:" + JSON.stringify(await I.invoke("audio_stop", {})); } catch (e) { answer = "err:" + String(e); }
    fetch("/stopped?" + encodeURIComponent(answer));
  });
  await fetch("/hold");
  const start = I.invoke("audio_start", { onFrame: new I.Channel(function () {}) });
  // Commands are taken in order: once this one answers, the start is on its way.
  await I.invoke("app_pending_notes", {});
  fetch("/starting");
  let answer;
  try { answer = "ok:" + JSON.stringify(await start); } catch (e) { answer = "err:" + String(e); }
  answered = true;
  fetch("/started?" + encodeURIComponent(answer));
});
</script>)";

} // namespace

// "end" sent while a recording is still starting, by the new-note shortcut or by a quit,
// arms the fallback for the recording that start brings; a quit then exits only after the
// fallback's stop has finalised the backups.
TEST(AppServices, EndDuringAStartStopsTheRecordingThePageIgnored) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    int untried = 0;
    for (const bool by_quit : {false, true}) {
        SCOPED_TRACE(by_quit ? "quit (SIGTERM)" : "Ctrl+Alt+N");
        testkit::TempDir dir;
        testkit::SessionBus session(dir / "run/bus");
        ASSERT_TRUE(session.up());
        audio_testing::PrivatePulse pulse(audio_testing::rig_devices());
        ASSERT_TRUE(pulse.ready()) << pulse.log();
        pulse.set_defaults("spk", "mic");
        auto o = testkit::service_https_options(g_namespace);
        testkit::HttpServer server(o);
        std::atomic<pid_t> pid{0};
        server.serve("/desktop/welcome/", ignoring_page);
        server.handle("/hold", [&](const testkit::HttpRequest&) {
            pulse.hang();
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        server.handle("/starting", [&](const testkit::HttpRequest&) {
            if (by_quit) ::kill(pid.load(), SIGTERM);
            else testkit::run({"xdotool", "key", "ctrl+alt+n"});
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        server.handle("/end", [&](const testkit::HttpRequest&) {
            pulse.resume(); // "end" is out: the start may go on
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        server.handle("/may-stop", [&](const testkit::HttpRequest&) {
            const bool spoke = read_log(dir).find("the page did not end the note") != std::string::npos;
            return testkit::HttpResponse{200, "text/plain", spoke ? "go" : "wait", {}};
        });
        server.serve("/stopped", "ok", "text/plain");
        server.serve("/started", "ok", "text/plain");
        auto env = program_env(dir, session);
        env["PULSE_SERVER"] = pulse.server();
        auto child = testkit::Child::spawn({exe}, env);
        pid = child->pid();
        auto ended = server.wait_for("/end", 60s);
        ASSERT_TRUE(ended) << child->err();
        auto started = server.wait_for("/started", 60s);
        ASSERT_TRUE(started) << child->err();
        ASSERT_EQ(started->query.rfind("ok", 0), 0u) << started->query;
        if (ended->query != "during_start=1") {
            std::cout << "the start answered before \"end\" arrived; this path was not tried\n";
            ++untried;
            child->kill(SIGKILL);
            child->wait(60s);
            continue;
        }
        const auto recordings = dir / "data/app.quelto.desktop/recordings";
        if (by_quit) {
            auto status = child->wait(60s);
            ASSERT_TRUE(status) << read_log(dir);
            EXPECT_EQ(*status, 0);
        } else {
            // Once the fallback has spoken, the page finds nothing left to stop.
            auto stopped = server.wait_for("/stopped", 60s);
            ASSERT_TRUE(stopped) << read_log(dir);
            EXPECT_EQ(stopped->query, "ok%3Anull");
        }
        const std::string log = read_log(dir);
        EXPECT_NE(log.find("the page did not end the note; stopping native capture"), std::string::npos) << log;
        EXPECT_EQ(log.find("quitting before the recording's stop finished"), std::string::npos) << log;
        expect_complete_wavs(recordings);
        if (!by_quit) {
            testkit::stop_program(*child, 60s);
        }
    }
    if (untried == 2) GTEST_SKIP() << "every start answered before \"end\" arrived";
}

namespace {

// Starts recording A; on the first "end" the page stops A and starts B at once, as a page
// that ends one note and begins the next does.
const std::string restarting_page = R"(<!doctype html><title>restarting</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  const ch = new I.Channel(function () {});
  let ended = 0;
  await I.listen("quelto://action", async function (event) {
    if (event.payload.action !== "end" || ended++) return;
    fetch("/heard-end");
    let answer;
    try {
      await I.invoke("audio_stop", {});
      answer = "ok:" + JSON.stringify(await I.invoke("audio_start", { onFrame: new I.Channel(function () {}) }));
    } catch (e) { answer = "err:" + String(e); }
    fetch("/restarted?" + encodeURIComponent(answer));
  });
  let answer;
  try { answer = "ok:" + JSON.stringify(await I.invoke("audio_start", { onFrame: ch })); }
  catch (e) { answer = "err:" + String(e); }
  fetch("/started?" + encodeURIComponent(answer));
});
</script>)";

} // namespace

// "end" (here from the new-note shortcut) arms the fallback for the recording held then: the
// page ending it and starting another within the 6 s leaves the new one running.
TEST(AppServices, EndFallbackLeavesANewerRecordingAlone) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir dir;
    testkit::SessionBus session(dir / "run/bus");
    ASSERT_TRUE(session.up());
    auto o = testkit::service_https_options(g_namespace);
    testkit::HttpServer server(o);
    server.serve("/desktop/welcome/", restarting_page);
    server.serve("/started", "ok", "text/plain");
    server.serve("/restarted", "ok", "text/plain");
    server.serve("/heard-end", "ok", "text/plain");
    auto child = testkit::Child::spawn({exe}, program_env(dir, session));
    auto started = server.wait_for("/started", 60s);
    ASSERT_TRUE(started) << child->err();
    ASSERT_EQ(started->query.rfind("ok", 0), 0u) << started->query;

    // The shortcut is grabbed once the setup step ran; press it until the page hears "end".
    // One "end" only: a second press while B starts would rightly end B too.
    std::optional<testkit::HttpRequest> heard;
    for (int i = 0; i < 30 && !heard; ++i) {
        testkit::run({"xdotool", "key", "ctrl+alt+n"});
        heard = server.wait_for("/heard-end", 1s);
    }
    ASSERT_TRUE(heard) << child->err();
    auto restarted = server.wait_for("/restarted", 60s);
    ASSERT_TRUE(restarted) << child->err();
    ASSERT_EQ(restarted->query.rfind("ok", 0), 0u) << restarted->query;
    auto t_end = std::chrono::steady_clock::now();

    auto read_log = [&] {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(dir / "state/quelto")) text += testkit::read_file(e.path());
        return text;
    };
    // Past the fallback's 6 s (measured from the restart the page reported, which came after
    // the "end"), recording B still runs and nothing was stopped behind the page's back.
    const auto recordings = dir / "data/app.quelto.desktop/recordings";
    auto wav_bytes = [&] {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".wav") total += it->file_size(ec);
        return total;
    };
    testkit::wait_until([&] { return std::chrono::steady_clock::now() - t_end >= 8s; }, 30s);
    auto before = wav_bytes();
    EXPECT_TRUE(testkit::wait_until([&] { return wav_bytes() > before; }, 20s)) << "recording B stopped";
    EXPECT_EQ(read_log().find("the page did not end the note; stopping native capture"), std::string::npos)
        << read_log();

    child->kill(SIGTERM);
    auto status = child->wait(60s);
    ASSERT_TRUE(status) << read_log();
    EXPECT_EQ(*status, 0);
}

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
