// The real program on the service's own https origin (a private mount namespace maps the
// service host to a loopback HTTPS server on port 443): its page reaches the clipboard, the
// autostart entry and desktop notifications through the assembled desktop services.
#include "fake_notifications.h"
#include "http_server.h"
#include "rig.h"
#include "service_namespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace;

// Runs each step of `steps` (a JSON list of [command, args]) in order and reports each answer.
const std::string steps_page = R"(<!doctype html><title>services</title><script>
window.addEventListener("load", async function () {
  for (let round = 0; ; ) {
    const steps = await (await fetch("/steps?round=" + round, { cache: "no-store" })).json();
    if (!steps.length) { await new Promise(function (r) { setTimeout(r, 200); }); continue; }
    round++;
    for (const [command, args] of steps) {
      let answer;
      try { answer = "ok:" + JSON.stringify(await window.__QUELTO_IPC__.invoke(command, args)); }
      catch (e) { answer = "err:" + String(e); }
      await fetch("/answer?" + encodeURIComponent(command + "=" + answer));
    }
  }
});
</script>)";

} // namespace

// Brings up the bus, the fake notification service and the https server before the program, since
// the page runs its first steps as soon as it loads. The steps are handed out in two rounds so the
// effects of the first can be examined before the second undoes one of them.
TEST(AppServices, ClipboardAutostartAndNotificationFromTheServicePage) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir dir;
    // The daemon creates its socket inside this directory but does not create the directory.
    std::filesystem::create_directories(dir / "run");
    std::string bus = "unix:path=" + (dir / "run/bus").string();
    auto daemon = testkit::Child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
    testkit::ScopedEnv bus_env(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", bus}});
    // Spawning returns before the daemon listens. A GetId call that succeeds shows the bus is
    // ready for the fake service and the program.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            return testkit::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"})
                       .status == 0;
        },
        10s));
    testkit::FakeNotifications notifications;

    testkit::HttpServer::Options o;
    // The https default port, so the page's origin is the service host with no port in it.
    o.port = 443;
    o.cert_file = g_namespace.cert_file;
    o.key_file = g_namespace.key_file;
    testkit::HttpServer server(o);
    server.serve("/desktop/welcome/", steps_page);
    server.serve("/answer", "ok", "text/plain");
    // Set by the test body and read in the request handler, which may run on another thread.
    std::atomic<bool> second_round{false};
    // The page asks for a round until it gets a list that is not empty, then moves to the next. It
    // thus repeats round=1 every 200 ms, receiving an empty list, until the flag is set.
    server.handle("/steps", [&](const testkit::HttpRequest& request) {
        testkit::HttpResponse r;
        r.content_type = "application/json";
        if (request.query == "round=0")
            r.body = R"([
              ["app_copy_text", {"text": "copied from the page"}],
              ["desktop_settings_set", {"key": "autostart", "value": true}],
              ["app_note_taken", {"id": "n1"}],
              ["app_note_ready", {"id": "n1", "title": "Weekly sync", "path": "/notes/n1"}]
            ])";
        else if (request.query == "round=1" && second_round)
            r.body = R"([["desktop_settings_set", {"key": "autostart", "value": false}]])";
        else
            r.body = "[]";
        return r;
    });

    auto autostart = dir / "config/autostart/quelto-desktop.desktop";
    // The XDG directories keep the autostart entry and other files inside the temporary directory.
    // The two display variables without a value keep a Wayland session out of it: the clipboard is
    // read back through X11.
    auto child = testkit::Child::spawn(
        {exe}, {{"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_STATE_HOME", (dir / "state").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"NO_AT_BRIDGE", "1"},
                {"QUELTO_URL", "https://" + std::string(SERVICE_HOST) + "/"},
                {"GDK_BACKEND", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}});
    // Waits for the fourth answer, one for each step of round 0. The page awaits each report
    // before the next step, so the answers are in step order.
    auto last = server.wait_for("/answer", 60s, 4);
    ASSERT_TRUE(last) << child->err();
    auto answers = server.requests_to("/answer");
    // The page encodes the whole "app_copy_text=ok:null" as one piece, so the equals sign and the
    // colon arrive as %3D and %3A in the raw query.
    EXPECT_EQ(answers[0].query, "app_copy_text%3Dok%3Anull");
    EXPECT_EQ(answers[1].query, "desktop_settings_set%3Dok%3Anull");
    EXPECT_EQ(answers[3].query, "app_note_ready%3Dok%3Anull");

    // An X11 selection is served by the program that owns it, so it has to be read while the child
    // is still running.
    auto clip = testkit::run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(clip.out, "copied from the page");
    EXPECT_TRUE(std::filesystem::exists(autostart));
    ASSERT_TRUE(notifications.wait_for_calls(1, 10s));
    EXPECT_EQ(notifications.calls()[0].app_name, "Quelto");
    EXPECT_EQ(notifications.calls()[0].body, "Weekly sync");

    // Turning autostart off removes the entry.
    second_round = true;
    auto off = server.wait_for("/answer", 30s, 5);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->query, "desktop_settings_set%3Dok%3Anull");
    // Checked with no polling: the entry must already be gone when the command answers.
    EXPECT_FALSE(std::filesystem::exists(autostart));

    child->kill(SIGTERM);
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    // SIGTERM has to end in an orderly exit with status 0, not in death by the signal.
    EXPECT_EQ(*status, 0);
}

int main(int argc, char** argv) {
    bool listing = false;
    // Looked for by hand because the namespace is entered before InitGoogleTest reads the flags.
    // Merely listing the tests then needs no namespace.
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) g_namespace = testkit::enter_service_namespace(SERVICE_HOST);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
