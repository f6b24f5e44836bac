// The real program answering its page commands on the service's own https origin (a private
// mount namespace maps the service host to a loopback HTTPS server on port 443): onboarding,
// the page context, meeting applications and their icons, screen-share sampling beside a
// meeting window on the accessibility bus, and the developer commands the page cannot reach.
#include "audio_testing/private_pulse.h"
#include "testing/a11y_bus.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
// Filled in by main before any test runs. Each test checks its error first, since the page has no
// https origin to be served on without the namespace.
testkit::ServiceNamespace g_namespace;

// Sends every call of the burst from /burst at once, in list order ([label, command, args]
// each), reports each label to /settled as its call settles, then the labels in the order they
// settled to /order, each with its milliseconds since the burst went out.
const std::string burst_page = R"(<!doctype html><title>burst</title><script>
window.addEventListener("load", async function () {
  let burst = [];
  while (!burst.length) {
    burst = await (await fetch("/burst", { cache: "no-store" })).json();
    if (!burst.length) await new Promise(function (r) { setTimeout(r, 100); });
  }
  const order = [];
  const t0 = performance.now();
  await Promise.all(burst.map(function ([label, command, args]) {
    const settle = function () {
      order.push([label, Math.round(performance.now() - t0)]);
      fetch("/settled?" + encodeURIComponent(label), { method: "POST" });
    };
    return window.__QUELTO_IPC__.invoke(command, args).then(settle, settle);
  }));
  await fetch("/order", { method: "POST", body: JSON.stringify(order) });
});
</script>)";

// The program on a session bus of its own, with its page on the service's origin.
class Program {
public:
    // The members depend on each other in this order: the session bus has its socket inside dir
    // and the accessibility bus is built on the session. They are destroyed in reverse, so the
    // folder goes last; keep the order.
    testkit::TempDir dir;
    testkit::SessionBus session{dir / "run/bus"};
    testkit::AccessibilityBus a11y{session}; // the desktop's accessibility switch starts off

    // Only sets up the server and the page. The program itself waits for start(), so a test can
    // first write a settings file or install desktop entries for it to find.
    explicit Program(const std::string& page = testkit::page_driver_html("commands")) {
        auto o = testkit::service_https_options(g_namespace);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->serve("/desktop/welcome/", page);
        // The driver works on the server by reference, so the server is made first and, being
        // declared first, is also destroyed after it.
        m_driver = std::make_unique<testkit::PageDriver>(*m_server);
    }
    ~Program() {
        // Reached with a child only when a test returned early, for example from a failed ASSERT.
        // After stop() the pointer is empty and nothing is killed.
        if (m_child) m_child->kill(SIGKILL);
    }
    fs::path settings_file() const { return testkit::program_settings_file(dir.path()); }
    // An absent file reads as an empty string, so a test can compare with "" to check that nothing
    // was written.
    std::string settings() const { return fs::exists(settings_file()) ? testkit::read_file(settings_file()) : ""; }
    void start(const testkit::EnvChanges& extra = {}) {
        auto env = testkit::program_env(dir.path(), session, "https://" + std::string(SERVICE_HOST) + "/");
        // The caller's entries go in last and win over the defaults of the same name.
        for (const auto& [k, v] : extra) env[k] = v;
        m_child = testkit::Child::spawn({exe}, env);
    }
    // Runs one round of steps and gives their answers in order.
    std::vector<std::string> run(const Json& steps) {
        // The driver's answers pile up over all rounds, so the count taken before this round marks
        // where its own begin. After a first round of five steps, the second round's timings start
        // at index 5.
        std::size_t before = m_driver->answers().size();
        auto answers = m_driver->run(steps.dump());
        // A function that returns a value cannot use ASSERT, so a short round only records a
        // failure here and still returns. Callers assert the size themselves before they index the
        // answers.
        EXPECT_EQ(answers.size(), steps.size()) << "no answers; log:\n" << log();
        auto all = m_driver->answers();
        for (std::size_t i = before; i < all.size(); ++i)
            std::cout << "round trip " << all[i].command << "=" << all[i].fields["ms"] << " ms\n";
        return answers;
    }
    std::string run_one(const std::string& command, const Json& args) {
        // Both arrays are spelled out because the JSON library reads a bare braced list of
        // [string, value] pairs as an object. The driver needs [[command, args]], not {command:
        // args}.
        auto answers = run(Json::array({Json::array({command, args})}));
        // The placeholder keeps a missing answer from indexing an empty vector, and it shows up
        // readably in the failed comparison.
        return answers.empty() ? "(none)" : answers[0];
    }
    testkit::HttpServer& server() { return *m_server; }
    std::string log() const { return testkit::program_log(dir.path()); }
    void stop() {
        // Needs a started program, as the child is dereferenced unchecked. Dropping the child
        // afterwards keeps the destructor from sending SIGKILL to a program that has already
        // ended.
        testkit::stop_program(*m_child);
        m_child.reset();
    }

private:
    std::unique_ptr<testkit::HttpServer> m_server;
    std::unique_ptr<testkit::PageDriver> m_driver;
    std::unique_ptr<testkit::Child> m_child;
};

// The arguments are given as JSON text, parsed here, so a typing error in a test throws at once
// instead of reaching the page. The ordered JSON type keeps the keys as written.
Json step(const std::string& command, const char* args) { return Json::array({command, Json::parse(args)}); }

// Builds the full refusal for a bad argument. With key "on" and command "onboarding_set" it begins
// "err:invalid args `on` for command `onboarding_set`: ", followed by the reason.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "err:invalid args `" + key + "` for command `" + command + "`: " + reason;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// One program lives through the whole test, so later steps build on the state left by earlier
// ones. The settings file is deleted between sections: if it is back afterwards, the commands just
// sent wrote it, and if not, they wrote nothing.
TEST(AppCommands, InformationOnboardingContextAndDeveloperCommands) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    Program p;
    ASSERT_TRUE(p.session.up());
    // The locale is pinned because onboarding_status reports a language before the page has set
    // one. The other variables could override LANG and change the expected "en".
    p.start({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},
             {"LC_MESSAGES", std::nullopt}});

    // Shared by the two expected statuses below. Accessibility stays "not_asked" until the test
    // requests it further down.
    const std::string granted = R"("microphone":"granted","system_audio":"granted","accessibility":"not_asked")";
    auto answers = p.run(Json::array({
        step("app_info", "{}"),
        step("app_focus_on", R"({"on":true,"x":[1]})"),
        step("app_open_focus_settings", R"({"kind":"x"})"),
        step("app_screen_share_permission", "{}"),
        step("onboarding_status", "{}"),
    }));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], R"(ok:{"version":"0.7.5","os":"linux"})");
    // The extra key "x" does not make the call fail; unknown arguments are let through.
    EXPECT_EQ(answers[1], "ok:false");
    EXPECT_EQ(answers[2], "ok:null");
    EXPECT_EQ(answers[3], "ok:true");
    EXPECT_EQ(answers[4], R"(ok:{"lang":"en",)" + granted + R"(,"autostart":false,"detect_meetings":true})");
    // Five questions answered and still no settings file: asking for the status does not write the
    // defaults out.
    EXPECT_EQ(p.settings(), "");

    // Detection: stored and written.
    EXPECT_EQ(p.run_one("onboarding_set", Json::parse(R"({"key":"detect","on":false})")), "ok:null");
    EXPECT_TRUE(contains(p.settings(), R"("detect_meetings": false)")) << p.settings();
    // Autostart: the desktop's entry, the settings file untouched.
    fs::remove(p.settings_file());
    const auto entry = p.dir / "config/autostart/quelto-desktop.desktop";
    // The third step spells the key "Detect" with a capital, and the fourth leaves out "on". They
    // probe an unknown key and a missing argument in the same round as a valid change.
    answers = p.run(Json::array({
        step("onboarding_set", R"({"key":"autostart","on":true})"),
        step("onboarding_status", "{}"),
        step("onboarding_set", R"({"key":"Detect","on":true})"),
        step("onboarding_set", R"({"key":"detect"})"),
    }));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], "ok:null");
    // detect_meetings is still false although the file that held it was deleted, so the status
    // comes from the running program's memory and not from disk.
    EXPECT_EQ(answers[1], R"(ok:{"lang":"en",)" + granted + R"(,"autostart":true,"detect_meetings":false})");
    EXPECT_EQ(answers[2], "ok:null");
    EXPECT_EQ(answers[3], invalid("on", "onboarding_set", "command onboarding_set missing required key on"));
    EXPECT_TRUE(fs::exists(entry));
    // Covers two cases at once: autostart lives only in the desktop entry, and the unknown key
    // "Detect" is answered with null but saves nothing.
    EXPECT_FALSE(fs::exists(p.settings_file()));

    // An autostart folder that cannot hold the entry: still null, and a warning in the log.
    fs::remove_all(entry.parent_path());
    // A plain file in the folder's place makes the write fail even for root, which missing write
    // permission would not.
    testkit::write_file(entry.parent_path(), "not a folder");
    EXPECT_EQ(p.run_one("onboarding_set", Json::parse(R"({"key":"autostart","on":true})")), "ok:null");
    EXPECT_TRUE(testkit::wait_until([&] { return contains(p.log(), "could not change the autostart entry"); }, 30s))
        << p.log();

    answers = p.run(Json::array({
        step("onboarding_request", R"({"kind":"camera"})"),
        step("onboarding_request", R"({"kind":"Microphone"})"),
        step("onboarding_request", R"({"kind":"accessibility"})"),
        step("onboarding_request", R"({"kind":"microphone"})"),
        step("onboarding_open_settings", "{}"),
        step("onboarding_open_settings", R"({"kind":"x"})"),
        step("onboarding_done", "{}"),
        step("onboarding_status", "{}"),
    }));
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0], "err:unknown permission camera");
    // The kind is matched by exact case, so "Microphone" is as unknown as "camera", while
    // "microphone" two steps later is accepted.
    EXPECT_EQ(answers[1], "err:unknown permission Microphone");
    EXPECT_EQ(answers[2], "ok:null");
    EXPECT_EQ(answers[3], "ok:null");
    EXPECT_EQ(answers[4], invalid("kind", "onboarding_open_settings",
                                  "command onboarding_open_settings missing required key kind"));
    EXPECT_EQ(answers[5], "ok:null");
    EXPECT_EQ(answers[6], "ok:null");
    EXPECT_TRUE(contains(answers[7], R"("accessibility":"granted")")) << answers[7];
    // Checks the same grant from the other side: the accessibility request switched on the
    // desktop's own setting, which was off when the bus started.
    EXPECT_EQ(p.a11y.enabled(), true);
    EXPECT_TRUE(contains(p.settings(), R"("onboarded": true)")) << p.settings();
    fs::remove(p.settings_file());
    // The flag is already true in memory, yet the file comes back: onboarding_done writes on every
    // call. app_set_context below differs and skips an unchanged save.
    EXPECT_EQ(p.run_one("onboarding_done", Json::object()), "ok:null");
    EXPECT_TRUE(contains(p.settings(), R"("onboarded": true)")) << p.settings();

    // The page's context: a code for the language, only restorable paths, nothing written twice.
    answers = p.run(Json::array({
        step("app_set_context", R"({"lang":"vi-VN","lastPath":"/notes/7"})"),
        step("app_set_context", R"({"lang":null,"lastPath":"/loginpage"})"),
        step("app_set_degraded", R"({"degraded":true})"),
        step("app_set_degraded", R"({"degraded":false})"),
    }));
    // Comparing with a vector of four equal strings checks the number of answers along with their
    // text.
    EXPECT_EQ(answers, std::vector<std::string>(4, "ok:null"));
    auto saved = Json::parse(p.settings());
    // "vi-VN" was cut to "vi". The second call, with a null language and the path "/loginpage",
    // replaced neither value, so both still come from the first call.
    EXPECT_EQ(saved["lang"], "vi");
    EXPECT_EQ(saved["last_path"], "/notes/7");
    fs::remove(p.settings_file());
    // Sends exactly the values already held. With the file deleted beforehand, a needless write
    // would bring it back.
    EXPECT_EQ(p.run_one("app_set_context", Json::parse(R"({"lang":"vi","lastPath":"/notes/7"})")), "ok:null");
    EXPECT_FALSE(fs::exists(p.settings_file()));

    // No window is granted the developer commands.
    answers = p.run(Json::array({
        step("dev_log", R"({"message":"x"})"),
        step("dev_state", "{}"),
        step("dev_card_answer", R"({"id":1,"answer":"x"})"),
        step("dev_deeplink", R"({"url":"quelto://x"})"),
        step("dev_snapshot", R"({"name":"a"})"),
        step("dev_simulate", R"({"event":"x"})"),
    }));
    ASSERT_EQ(answers.size(), 6u);
    // Must list the commands in the order of the steps above, since the loop pairs name and answer
    // by index.
    const char* dev[] = {"dev_log", "dev_state", "dev_card_answer", "dev_deeplink", "dev_snapshot", "dev_simulate"};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(answers[i], std::string("err:Command ") + dev[i] + " not allowed by ACL");
    p.stop();
}

namespace {

// Writes a minimal desktop entry into the program's own data folder. The id is the file name
// without ".desktop", in the case given here, which is the spelling the program answers with
// later.
void install(const fs::path& dir, const std::string& id, const std::string& name) {
    testkit::write_file(dir / "data/applications" / (id + ".desktop"),
                        "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n");
}

// The rows of the test's own applications (the system's folders are read too), in order.
std::string own_rows(const std::string& answer) {
    // An error answer is passed through as it is, so the failed comparison shows the program's
    // message instead of a JSON parse exception.
    if (!answer.starts_with("ok:")) return answer;
    // Starting from an explicit array makes an empty result print as "[]"; a default JSON value
    // would print as "null".
    Json own = Json::array();
    for (const auto& row : Json::parse(answer.substr(3)))
        if (row["id"].get<std::string>().starts_with("org.example.")) own.push_back(row);
    return own.dump();
}

} // namespace

TEST(AppCommands, MeetingAppsAndIcons) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    Program p;
    ASSERT_TRUE(p.session.up());
    // The entries and settings are all in place before start(). The ids in the settings differ in
    // case from the installed ones on purpose, to show that the match ignores case.
    install(p.dir.path(), "org.example.Talk", "talk");
    install(p.dir.path(), "org.example.Board", "Board");
    install(p.dir.path(), "org.example.Recent", "Zulu");
    install(p.dir.path(), "org.example.Mine", "Mine");
    install(p.dir.path(), "us.zoom.xos", "Zoom");
    install(p.dir.path(), "org.mozilla.firefox", "Firefox");
    install(p.dir.path(), "app.quelto.desktop", "Quelto");
    testkit::write_file(p.settings_file(), R"({"ignored_apps": ["ORG.EXAMPLE.TALK", "slack", "org.example.talk"],
      "custom_apps": [{"id": "org.example.mine", "name": "Mine"}],
      "recent_mic_apps": ["org.example.RECENT", "org.example.board"]})");
    p.start();

    auto answers = p.run(Json::array({step("app_meeting_candidates", "{}")}));
    ASSERT_EQ(answers.size(), 1u);
    // Recent applications come first, in the order of recent_mic_apps and not by name, as Zulu
    // stands before Board. Ids appear in their installed spelling, and Talk is offered although it
    // is on the ignored list.
    EXPECT_EQ(own_rows(answers[0]), R"([{"id":"org.example.Recent","name":"Zulu","recent":true},)"
                                    R"({"id":"org.example.Board","name":"Board","recent":true},)"
                                    R"({"id":"org.example.Talk","name":"talk","recent":false}])");
    // org.example.Mine is left out because it is already among the custom apps under another case.
    // The quotes around each id make the search match a whole JSON string and not part of a longer
    // one.
    for (const char* never : {"us.zoom.xos", "org.mozilla.firefox", "app.quelto.desktop", "org.example.Mine"})
        EXPECT_FALSE(contains(answers[0], std::string("\"") + never + "\"")) << never;

    // A case variant adds the installed id and clears every variant from the ignored list.
    EXPECT_EQ(p.run_one("app_meeting_app_add", Json::parse(R"({"id":"ORG.EXAMPLE.talk"})")), R"(ok:"org.example.Talk")");
    auto saved = Json::parse(p.settings());
    // The new entry is appended and takes its name from the desktop entry, while the older one
    // keeps the spelling it was stored with.
    EXPECT_EQ(saved["custom_apps"].dump(),
              R"([{"id":"org.example.mine","name":"Mine"},{"id":"org.example.Talk","name":"talk"}])");
    EXPECT_EQ(saved["ignored_apps"].dump(), R"(["slack"])");
    // Kept to show after the next round that none of its six refused calls changed the file.
    const std::string after_add = p.settings();

    answers = p.run(Json::array({
        step("app_meeting_app_add", "{}"),
        step("app_meeting_app_add", R"({"id":null})"),
        step("app_meeting_app_add", R"({"prompt":"x"})"),
        step("app_meeting_app_add", R"({"id":""})"),
        step("app_meeting_app_add", R"({"id":"org.example.Talk"})"),
        step("app_meeting_app_remove", R"({"id":"slack"})"),
    }));
    ASSERT_EQ(answers.size(), 6u);
    // A missing id, a null id and a prompt without an id all end in the same answer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i], "err:not available on this system yet") << i;
    EXPECT_EQ(answers[3], "err:not an app that can be added");
    // Refused because the previous step's add already put this application on the custom list.
    EXPECT_EQ(answers[4], "err:not an app that can be added");
    // "slack" is on the ignored list but was never a custom app, and only custom apps can be
    // removed.
    EXPECT_EQ(answers[5], "err:not an app you added");
    EXPECT_EQ(p.settings(), after_add);

    EXPECT_EQ(p.run_one("app_meeting_app_remove", Json::parse(R"({"id":"ORG.EXAMPLE.MINE"})")), "ok:null");
    saved = Json::parse(p.settings());
    EXPECT_EQ(saved["custom_apps"].dump(), R"([{"id":"org.example.Talk","name":"talk"}])");

    // A settings folder that cannot be written: the failure, and the change still in effect.
    fs::remove_all(p.settings_file().parent_path());
    // Again a plain file where the folder belongs, so the save fails and the folder cannot be
    // created anew.
    testkit::write_file(p.settings_file().parent_path(), "not a folder");
    answers = p.run(Json::array({
        step("app_meeting_app_remove", R"({"id":"org.example.talk"})"),
        step("app_meeting_app_remove", R"({"id":"org.example.talk"})"),
    }));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "err:could not save settings");
    // The second removal finds nothing, so the first one took effect in memory even though its
    // save failed.
    EXPECT_EQ(answers[1], "err:not an app you added");

    // Six more ids than are answered: id.0 to id.63 come back and id.64 to id.69 are dropped
    // without an error.
    Json seventy = Json::array();
    for (int i = 0; i < 70; ++i) seventy.push_back("id." + std::to_string(i));
    // Pairs an overlong id of 200 characters with a short one, to show that only the long one is
    // left out.
    Json long_id = Json::array({std::string(200, 'x'), "b"});
    answers = p.run(Json::array({
        step("app_meeting_icons", R"({"ids":[]})"),
        step("app_meeting_icons", R"({"ids":["a","","a"]})"),
        Json::array({"app_meeting_icons", Json{{"ids", seventy}}}),
        Json::array({"app_meeting_icons", Json{{"ids", long_id}}}),
    }));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], "ok:{}");
    // The empty id is skipped and the repeated "a" gives one key.
    EXPECT_EQ(answers[1], R"(ok:{"a":null})");
    ASSERT_TRUE(answers[2].starts_with("ok:")) << answers[2];
    auto icons = Json::parse(answers[2].substr(3));
    EXPECT_EQ(icons.size(), 64u);
    EXPECT_TRUE(icons.contains("id.63"));
    EXPECT_FALSE(icons.contains("id.64"));
    // An application without an icon is still listed, with null as its value, so the page can tell
    // it from an id that was dropped.
    for (const auto& [id, icon] : icons.items()) EXPECT_TRUE(icon.is_null()) << id;
    EXPECT_EQ(answers[3], R"(ok:{"b":null})");
    p.stop();
}

TEST(AppCommands, ScreenShareSamplesTheMeetingWindows) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    Program p;
    ASSERT_TRUE(p.session.up());
    p.start();
    // "off" means the setting capture_shared_screens is not on; "none" means it is on but no
    // meeting window is found. The test goes from the first to the second by changing the setting.
    const std::string off = R"(ok:{"status":"off","app":null,"jpeg":null,"width":0,"height":0})";
    const std::string none = R"(ok:{"status":"none","app":null,"jpeg":null,"width":0,"height":0})";
    auto answers = p.run(Json::array({
        step("app_screen_share_capture", R"({"reset":false})"),
        step("app_screen_share_capture", R"({"reset":true})"),
        step("app_screen_share_capture", R"({"reset":"yes"})"),
        step("desktop_settings_set", R"({"key":"capture_shared_screens","value":true})"),
        step("app_screen_share_capture", R"({"reset":true})"),
    }));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], off);
    EXPECT_EQ(answers[1], off);
    EXPECT_EQ(answers[2], invalid("reset", "app_screen_share_capture", R"(invalid type: string "yes", expected a boolean)"));
    EXPECT_EQ(answers[3], "ok:null");
    EXPECT_EQ(answers[4], none);

    // A meeting window where someone presents, on the same session's accessibility bus.
    testkit::TempDir bin;
    // The fixture is started through a link called "zoom", so its process runs under a meeting
    // application's binary name.
    fs::create_symlink(QUELTO_ATSPI_FIXTURE, bin / "zoom");
    auto env = testkit::program_env(p.dir.path(), p.session, "");
    // NO_AT_BRIDGE keeps a GTK program off the accessibility bus, where the window has to be seen.
    env["NO_AT_BRIDGE"] = std::nullopt;
    auto zoom = testkit::Child::spawn({(bin / "zoom").string(), "window", "Zoom Meeting", "button", "Leave", "label",
                                       "Alice is presenting"},
                                      env);
    ASSERT_TRUE(testkit::wait_until([&] { return contains(zoom->out(), "ready"); }, 30s)) << zoom->err();
    // The window reaches the accessibility bus a moment after it shows.
    const std::string unsupported = "err:screen share capture is not supported on this platform";
    std::string sampled;
    // The result of the wait is not checked here. After a timeout, sampled still holds the "none"
    // answer and the comparison below fails with the log.
    testkit::wait_until(
        [&] {
            sampled = p.run_one("app_screen_share_capture", Json::parse(R"({"reset":false})"));
            return sampled != none;
        },
        60s);
    // This error is the proof that the window was found: without one the answer stays "none", and
    // only with one does the program get as far as the capture.
    EXPECT_EQ(sampled, unsupported) << p.log();
    EXPECT_EQ(p.run_one("app_screen_share_capture", Json::parse(R"({"reset":true})")), unsupported);

    zoom->kill(SIGTERM);
    // The process must be gone before the next sample, or its window could still be on the bus and
    // the answer would not be "none".
    ASSERT_TRUE(zoom->wait(30s));
    EXPECT_EQ(p.run_one("app_screen_share_capture", Json::parse(R"({"reset":false})")), none);
    p.stop();
}

// Calls that wait on a hung sound server hold no worker: a fast command sent after sixteen of
// them is answered first, while they still wait.
TEST(AppCommands, AFastCommandIsAnsweredBeforeSlowOnesInFlight) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    // A sound server of the test's own, because it is going to be hung, which must not stall
    // whatever else uses the rig's.
    audio_testing::PrivatePulse pulse(audio_testing::rig_devices());
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    pulse.set_defaults("spk", "mic");

    // The burst page takes the place of the driver's page, so run() and run_one() cannot be used
    // in this test.
    Program p(burst_page);
    ASSERT_TRUE(p.session.up());
    std::mutex mutex;
    // While this is an empty list the page asks again every 100 ms. The handler reads it under the
    // mutex, since the test changes it while the page is polling.
    std::string burst = "[]";
    p.server().handle("/burst", [&](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.content_type = "application/json";
        std::lock_guard lock(mutex);
        r.body = burst;
        return r;
    });
    p.server().serve("/settled", "ok", "text/plain");
    p.server().serve("/order", "ok", "text/plain");
    p.start({{"PULSE_SERVER", pulse.server()}});
    // The first poll shows that the program is up and its page loaded while the sound server still
    // answers. Hanging it earlier could stall the start itself.
    ASSERT_TRUE(p.server().wait_for("/burst", 90s, 1)) << p.log();

    // Each microphone request now waits for the server that never answers.
    pulse.hang();
    // Sixteen slow calls followed by one fast call, 17 in all, with the fast one last so that it
    // has to overtake all the others.
    Json calls = Json::array();
    for (int i = 0; i < 16; ++i) calls.push_back(Json::array({"slow", "audio_request_permission", {{"kind", "microphone"}}}));
    calls.push_back(Json::array({"fast", "app_stage_windows", Json::object()}));
    {
        std::lock_guard lock(mutex);
        // Published only once the sound server hangs, so no slow call can slip through and be
        // answered early.
        burst = calls.dump();
    }
    auto first = p.server().wait_for("/settled", 60s, 1);
    // Resumed before the assertions, so the slow calls can settle even when the check of the first
    // one fails.
    pulse.resume();
    ASSERT_TRUE(first) << p.log();
    EXPECT_EQ(first->query, "fast");

    // The page posts this only after all the calls have settled, which the slow ones can do only
    // now that the server has resumed.
    auto order = p.server().wait_for("/order", 180s, 1);
    ASSERT_TRUE(order) << p.log();
    const Json settled = Json::parse(order->body);
    // The page counts a refused call as settled too, so the number is 17 whatever the permission
    // requests answer.
    ASSERT_EQ(settled.size(), 17u) << order->body;
    // The page's own record confirms the order. The separate /settled requests could have
    // overtaken each other on their way to the server.
    EXPECT_EQ(settled[0][0], "fast") << order->body;
    std::cout << "settled in order (label, ms after the burst; the sound server resumed after the first): "
              << order->body << "\n";
    p.stop();
}

int main(int argc, char** argv) {
    bool listing = false;
    // Looked up by hand before InitGoogleTest, which removes the flags it knows from argv. Merely
    // listing the tests then works without the rights that entering a mount namespace needs.
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    // Has to come before anything starts a thread. A failure is not handled here: it stays in
    // g_namespace.error, where each test reports it.
    if (!listing) g_namespace = testkit::enter_service_namespace(SERVICE_HOST);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
