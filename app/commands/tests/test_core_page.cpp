// The settings, notes-ready, recorder-window, clipboard and recordings-folder commands from
// pages on the service's https origin (private mount namespace, as in the page-bridge tests),
// with settings, autostart entry and desktop entries in temporary XDG folders, a stand-in
// notification server on the rig's bus, xclip reading the clipboard and a fake xdg-open.
#include "testing/read_only_folder.h"
#include "testing/fake_notifications.h"
#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"
#include "core/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#ifndef CORE_PAGE_DEMO
#error "CORE_PAGE_DEMO must name the demo executable"
#endif

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs the demo program on pages served by a local HTTPS server and checks the commands from both
// sides: what the page was answered, and what happened to files, notifications, clipboard and
// program output. A page calls commands through the bridge, turns each outcome into JSON and posts
// it to the server, where the test waits for it by name. Where the test must look or change
// something between two steps, the page polls a gate until the test opens it. The pages finish by
// ending the demo with an exit code, which the tests check too.
testkit::ServiceNamespace g_namespace{"not set up", {}, {}, {}, {}};

// Put in front of every page. t() turns both outcomes of a call into a value, {ok: ...} or {err:
// ...}, so a refused command does not end the script and the later calls still run. gate() asks
// every 50 ms until the answer is "go".
const std::string harness = R"(<!doctype html><meta charset="utf-8"><script>
const I = window.__QUELTO_IPC__;
function t(p) { return p.then(v => ({ok: v}), e => ({err: String(e)})); }
function report(name, data) { return fetch('/result/' + name, {method: 'POST', body: JSON.stringify(data)}); }
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
async function gate(name) { while ((await (await fetch('/gate/' + name)).text()) !== 'go') await sleep(50); }
</script>)";

// The meeting point of test and pages. Request handlers and the test share the results and the
// open gates, so both are only touched while holding the mutex.
class Service {
public:
    Service() {
        auto o = testkit::service_https_options(g_namespace);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->handle("/result/*", [this](const testkit::HttpRequest& r) {
            std::lock_guard lock(m_mutex);
            // The name is what follows the 8 characters of "/result/", so "/result/set" is stored
            // as "set". A second report under the same name replaces the first.
            m_results[r.path.substr(8)] = r.body;
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        // Pages wait at a gate until the test opens it.
        m_server->handle("/gate/*", [this](const testkit::HttpRequest& r) {
            std::lock_guard lock(m_mutex);
            // The gate's name follows the 6 characters of "/gate/". The answer comes at once
            // either way, and the waiting is done by the page asking again.
            return testkit::HttpResponse{200, "text/plain", m_open.contains(r.path.substr(6)) ? "go" : "wait", {}};
        });
    }
    // The harness comes first because the page's script uses its functions as soon as it runs.
    void page(const std::string& path, const std::string& script) {
        m_server->serve(path, harness + "<body><script>" + script + "</script>");
    }
    // Gives a null value for a name that has not been reported. wait_result relies on that, so a
    // page must report an object: a plain null would look as if nothing had arrived.
    json result(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_results.find(name);
        return it == m_results.end() ? json() : json::parse(it->second);
    }
    bool wait_result(const std::string& name, std::chrono::milliseconds timeout = 60s) {
        return testkit::wait_until([&] { return !result(name).is_null(); }, timeout);
    }
    // A gate stays open once opened, so it does not matter whether the page has reached it yet.
    // Gates in one test need different names to hold the page more than once.
    void open(const std::string& gate) {
        std::lock_guard lock(m_mutex);
        m_open.insert(gate);
    }

private:
    std::unique_ptr<testkit::HttpServer> m_server;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_results;
    std::set<std::string> m_open;
};

std::string url(const std::string& path) { return "https://" + std::string(SERVICE_HOST) + path; }

// Builds the same shape as t() in the harness, so a whole outcome is compared at once: ok(nullptr)
// is {"ok":null}, the answer of a command that returns nothing.
json ok(const json& value) { return json{{"ok", value}}; }
json err(const std::string& text) { return json{{"err", text}}; }

// Private XDG folders, a desktop entry of a meeting application and a fake xdg-open.
struct Desktop {
    testkit::TempDir dir;
    fs::path settings_dir = dir / "config/app.quelto.desktop";
    fs::path settings_file = settings_dir / "settings.json";
    fs::path autostart_file = dir / "config/autostart/quelto-desktop.desktop";

    Desktop() {
        fs::create_directories(dir / "bin");
        // Appends each argument as a line of its own instead of opening anything. Repeated calls
        // therefore add up in the "opened" file, where the test can count them.
        testkit::write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "opened").string() +
                                                      "'\n");
        ::chmod((dir / "bin/xdg-open").c_str(), 0755);
        // The application id stands only in the Icon line: the file is called "zoom" and the
        // displayed name is "Zoom Workplace". The settings answer is later expected to list it as
        // "us.zoom.xos" with the name "Zoom".
        testkit::write_file(dir / "data/applications/zoom.desktop",
                            "[Desktop Entry]\nType=Application\nName=Zoom Workplace\nIcon=us.zoom.xos\n");
        testkit::write_file(dir / "data/applications/chrome.desktop",
                            "[Desktop Entry]\nType=Application\nName=Google Chrome\nIcon=com.google.Chrome\n");
    }
    // Meant for the demo process; the test's own environment is left alone. The folder with the
    // fake xdg-open is put ahead of the existing PATH so that it is found first, with a plain
    // default when PATH is unset.
    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                // GTK finds its settings schemas through the system data folders.
                {"XDG_DATA_DIRS", (dir / "share").string() + ":/usr/local/share:/usr/share"},
                {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }
    // Written in the program's own format, so that tests can compare the file as a whole with
    // another serialized Settings.
    void write_settings(const quelto::Settings& s) {
        fs::create_directories(settings_dir);
        testkit::write_file(settings_file, quelto::serialize_settings(s));
    }
};

// Skipping returns from the function it stands in, so this must be used directly in a test body,
// before anything is started. The namespace error is initially "not set up", so the tests also
// skip if main's setup never replaced it.
#define REQUIRE_GRANTED_ORIGIN()                                                                                       \
    do {                                                                                                               \
        QUELTO_REQUIRE_DISPLAY();                                                                                      \
        if (!g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error;                 \
    } while (0)

// Spawning a child takes this type, while the run-to-completion helper is given the plain map.
testkit::EnvChanges changes(const std::map<std::string, std::string>& env) {
    testkit::EnvChanges out;
    for (const auto& [k, v] : env) out[k] = v;
    return out;
}

TEST(CorePage, SettingsGetAndSetWithTheFileAndTheAutostartEntry) {
    REQUIRE_GRANTED_ORIGIN();
    Desktop desktop;
    quelto::Settings initial;
    // Gives the first read something to find: an ignored application, which must appear both in
    // the list and as a flag on its row, and a backup setting that the page then changes.
    initial.ignored_apps = {"us.zoom.xos"};
    initial.backup_days = 30;
    desktop.write_settings(initial);

    Service s;
    // The page works in three stages, each ended by a report. The gates between them give the test
    // time to check and delete the settings file before the next command can write it.
    s.page("/settings.html", R"(addEventListener('load', async () => {
      const set = (key, value) => t(I.invoke('desktop_settings_set', {key, value}));
      const r = {};
      r.get = await t(I.invoke('desktop_settings_get'));
      r.backup7 = await set('backup_days', 7);
      r.backup7half = await set('backup_days', 7.5);
      r.lang = await set('lang', 'vi');
      r.showTrayCase = await set('Show_tray', false);
      r.showTray1 = await set('show_tray', 1);
      r.call = await set('call_audio', ' system');
      r.aec = await set('aec_engine', ' LOCALVQE14 ');
      r.ignore = await set('ignore_app', {id: 'US.ZOOM.XOS', ignored: true});
      r.ignoreLong = await set('ignore_app', {id: 'x'.repeat(200), ignored: true});
      r.ignoreNoFlag = await set('ignore_app', {id: 'slack'});
      r.noValue = await t(I.invoke('desktop_settings_set', {key: 'show_tray'}));
      await report('set', r);
      await gate('autostart_on');
      const a = {};
      a.on = await set('autostart', true);
      a.getOn = await t(I.invoke('desktop_settings_get'));
      a.bad = await set('autostart', 'yes');
      await report('autostart_on', a);
      await gate('autostart_off');
      const b = {};
      b.off = await set('autostart', false);
      b.getOff = await t(I.invoke('desktop_settings_get'));
      await report('autostart_off', b);
      await I.invoke('demo_done', {code: 0});
    });)");
    // The page is registered before the demo starts, since the demo loads it straight away.
    auto demo = testkit::Child::spawn({CORE_PAGE_DEMO, "main=" + url("/settings.html")}, changes(desktop.env()));
    ASSERT_TRUE(s.wait_result("set")) << demo->out() << demo->err();
    json r = s.result("set");

    // A reference into r, so it must not be used once r takes the next report further down.
    const json& get = r["get"]["ok"];
    ASSERT_TRUE(get.is_object()) << r["get"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : get.items()) keys.push_back(key);
    // The JSON type keeps the order of insertion, so this checks the order of the keys as well as
    // their presence. A new setting has to be added here at its place in the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "lang", "last_path", "detect_meetings", "onboarded", "ignored_apps", "custom_apps",
                        "recent_mic_apps", "detect_delay_secs", "respect_focus", "remind_before_mins",
                        "floating_recorder", "backup_days", "auto_update", "notify_summary", "menu_bar_title",
                        "show_in_dock", "show_tray", "auto_join", "call_audio", "auto_notes",
                        "capture_shared_screens", "keep_raw_mic", "aec_engine", "autostart", "apps", "version"}));
    EXPECT_EQ(get["backup_days"], 30);
    EXPECT_EQ(get["ignored_apps"], json::array({"us.zoom.xos"}));
    EXPECT_EQ(get["autostart"], false);
    EXPECT_EQ(get["version"], "0.7.5");
    // Zoom is marked as ignored because of the initial settings, as this answer was taken before
    // the page changed anything. Chrome shows the browser flag.
    EXPECT_EQ(get["apps"].dump(),
              R"([{"id":"us.zoom.xos","name":"Zoom","browser":false,"ignored":true,"custom":false},)"
              R"({"id":"com.google.Chrome","name":"Google Chrome","browser":true,"ignored":false,"custom":false}])");

    EXPECT_EQ(r["backup7"], ok(nullptr));
    // Values are not rounded to a choice: 7 is accepted and 7.5 is refused.
    EXPECT_EQ(r["backup7half"], err("not one of the choices"));
    // Changing the language is refused here with the same message as a misspelt key, although
    // "lang" is among the keys that are read. Keys also count case, as "Show_tray" shows.
    EXPECT_EQ(r["lang"], err("unknown setting lang"));
    EXPECT_EQ(r["showTrayCase"], err("unknown setting Show_tray"));
    EXPECT_EQ(r["showTray1"], err("expected true or false"));
    // The leading space is enough to refuse " system", whereas the engine name just below is
    // accepted with spaces around it and in capitals.
    EXPECT_EQ(r["call"], err("not one of the choices"));
    EXPECT_EQ(r["aec"], ok(nullptr));
    EXPECT_EQ(r["ignore"], ok(nullptr));
    EXPECT_EQ(r["ignoreLong"], err("no app"));
    EXPECT_EQ(r["ignoreNoFlag"], err("expected ignored"));
    EXPECT_EQ(r["noValue"], err("invalid args `value` for command `desktop_settings_set`: "
                                "command desktop_settings_set missing required key value"));

    // Only the three accepted changes are applied to the initial settings, so comparing the whole
    // file also proves that the refused ones left no trace.
    quelto::Settings expected = initial;
    expected.backup_days = 7;
    // Stored exactly as the page sent it, with its spaces and capitals.
    expected.aec_engine = " LOCALVQE14 ";
    // The list still has one entry: ignoring "US.ZOOM.XOS" replaced "us.zoom.xos", so ids are
    // matched without regard to case and the newest spelling is kept.
    expected.ignored_apps = {"US.ZOOM.XOS"};
    EXPECT_EQ(testkit::read_file(desktop.settings_file), quelto::serialize_settings(expected));

    // Autostart writes its entry and leaves the settings file alone.
    fs::remove(desktop.settings_file);
    s.open("autostart_on");
    ASSERT_TRUE(s.wait_result("autostart_on")) << demo->out() << demo->err();
    r = s.result("autostart_on");
    EXPECT_EQ(r["on"], ok(nullptr));
    EXPECT_EQ(r["getOn"]["ok"]["autostart"], true);
    EXPECT_EQ(r["bad"], err("expected true or false"));
    ASSERT_TRUE(fs::exists(desktop.autostart_file));
    // The whole entry is compared, and its Exec line must name the running demo executable.
    EXPECT_EQ(testkit::read_file(desktop.autostart_file),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quelto\nExec=" + std::string(CORE_PAGE_DEMO) +
                  "\nTerminal=false\n");
    EXPECT_FALSE(fs::exists(desktop.settings_file));

    s.open("autostart_off");
    ASSERT_TRUE(s.wait_result("autostart_off")) << demo->out() << demo->err();
    r = s.result("autostart_off");
    EXPECT_EQ(r["off"], ok(nullptr));
    EXPECT_EQ(r["getOff"]["ok"]["autostart"], false);
    EXPECT_FALSE(fs::exists(desktop.autostart_file));
    EXPECT_FALSE(fs::exists(desktop.settings_file));
    // The exit code 0 is the one the page passed when it finished, so this also shows that the
    // script ran to its end.
    EXPECT_EQ(demo->wait(30s), 0) << demo->out() << demo->err();
}

TEST(CorePage, UnsavedSettingAnswersFailureAndStaysInEffect) {
    REQUIRE_GRANTED_ORIGIN();
    Desktop desktop;
    // Has to be written before the folder becomes read-only. The text kept on the next line is
    // what the file must still hold at the end.
    desktop.write_settings(quelto::Settings{});
    const std::string before = testkit::read_file(desktop.settings_file);
    ReadOnlyFolder read_only(desktop.settings_dir); // the demo inherits the mount
    if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();

    Service s;
    // Reading straight after the refused save shows which value the running program uses.
    s.page("/settings.html", R"(addEventListener('load', async () => {
      const r = {};
      r.set = await t(I.invoke('desktop_settings_set', {key: 'show_tray', value: false}));
      r.get = await t(I.invoke('desktop_settings_get'));
      await report('r', r);
      await I.invoke('demo_done', {code: 0});
    });)");
    // Waits for the demo to exit, so the result can be read directly afterwards without waiting
    // for it.
    auto result = testkit::run({CORE_PAGE_DEMO, "main=" + url("/settings.html")}, desktop.env());
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    json r = s.result("r");
    EXPECT_EQ(r["set"], err("could not save settings"));
    // The answer was a failure, but the new value is in effect in memory while the file keeps the
    // old text.
    EXPECT_EQ(r["get"]["ok"]["show_tray"], false);
    EXPECT_EQ(testkit::read_file(desktop.settings_file), before);
    // The tray is refreshed even though the save failed, since the changed setting is already in
    // use.
    EXPECT_NE(result.out.find("HOOK refresh_tray"), std::string::npos);
}

TEST(CorePage, NotesRecorderClipboardAndBackups) {
    REQUIRE_GRANTED_ORIGIN();
    QUELTO_REQUIRE_SESSION_BUS();
    // Started before the demo, so that it is in place for the first announcement.
    testkit::FakeNotifications notifications;
    Desktop desktop;
    desktop.write_settings(quelto::Settings{});
    std::string title;
    // 130 characters of 2 bytes each, 260 bytes in all. A limit counted in bytes would give a
    // different text from one counted in characters.
    for (int i = 0; i < 130; ++i) title += "\xC3\xA9"; // é, 2 bytes each
    const json title_json = title;

    Service s;
    // The title is inserted as JSON, which is also a valid script literal. The order of the calls
    // carries the test: notes are first marked as taken, then each way of reporting one ready is
    // tried, and the list is read before and after.
    s.page("/main.html", "const TITLE = " + title_json.dump() + R"(;
    addEventListener('load', async () => {
      const r = {};
      r.takenBad = await t(I.invoke('app_note_taken', {id: 'a-b'}));
      r.taken = await t(I.invoke('app_note_taken', {id: 'n_1'}));
      r.taken2 = await t(I.invoke('app_note_taken', {id: 'n2'}));
      r.pending = await t(I.invoke('app_pending_notes'));
      r.readyNever = await t(I.invoke('app_note_ready', {id: 'nope', title: 'x', path: '/notes/nope'}));
      r.readyBadPath = await t(I.invoke('app_note_ready', {id: 'n2', title: 'x', path: '//evil.example/'}));
      r.ready = await t(I.invoke('app_note_ready', {id: 'n_1', title: TITLE, path: '/notes/n_1'}));
      r.readyAgain = await t(I.invoke('app_note_ready', {id: 'n_1', title: TITLE, path: '/notes/n_1'}));
      r.pendingAfter = await t(I.invoke('app_pending_notes'));
      r.readyNoTitle = await t(I.invoke('app_note_ready', {id: 'n2', path: '/'}));
      // A last announcement: anything the calls above announced reaches the server before it.
      r.takenLast = await t(I.invoke('app_note_taken', {id: 'last'}));
      r.readyLast = await t(I.invoke('app_note_ready', {id: 'last', title: 'Last', path: '/notes/last'}));
      r.copy = await t(I.invoke('app_copy_text', {text: 'Notes \u2014 h\u00e9llo'}));
      r.backups = await t(I.invoke('app_open_backups'));
      r.backupsAgain = await t(I.invoke('app_open_backups'));
      await report('main', r);
      await gate('close');
      r.close = await t(I.invoke('app_recorder_close'));
      await report('closed', r);
      await I.invoke('demo_done', {code: 0});
    });)");
    // The last call is neither awaited nor reported, because popping in closes the window this
    // page runs in.
    s.page("/rec.html", R"(addEventListener('load', async () => {
      const r = {};
      r.pin = await t(I.invoke('app_recorder_pin', {pinned: true}));
      r.pinBad = await t(I.invoke('app_recorder_pin', {pinned: 'yes'}));
      await report('recorder', r);
      await gate('pop_in');
      I.invoke('app_recorder_pop_in');
    });)");
    // Both windows belong to one program, so a command from the recorder page can act on the main
    // window.
    auto demo = testkit::Child::spawn({CORE_PAGE_DEMO, "recorder=" + url("/rec.html"), "main=" + url("/main.html")},
                                      changes(desktop.env()));
    ASSERT_TRUE(s.wait_result("main")) << demo->out() << demo->err();
    ASSERT_TRUE(s.wait_result("recorder")) << demo->out() << demo->err();
    json r = s.result("main");
    // The id "a-b" is answered with null like a good one, but it is missing from the pending list
    // below: a bad id is dropped silently.
    EXPECT_EQ(r["takenBad"], ok(nullptr));
    EXPECT_EQ(r["taken"], ok(nullptr));
    EXPECT_EQ(r["pending"], ok(json::array({"n_1", "n2"})));
    EXPECT_EQ(r["readyNever"], ok(nullptr));
    EXPECT_EQ(r["readyBadPath"], ok(nullptr));
    EXPECT_EQ(r["ready"], ok(nullptr));
    EXPECT_EQ(r["readyAgain"], ok(nullptr));
    // Both notes are gone. "n_1" was announced, while "n2" was taken off the list by the call with
    // the refused path, which showed no notification.
    EXPECT_EQ(r["pendingAfter"], ok(json::array()));
    EXPECT_EQ(r["readyNoTitle"], err("invalid args `title` for command `app_note_ready`: "
                                     "command app_note_ready missing required key title"));
    EXPECT_EQ(r["copy"], ok(nullptr));
    EXPECT_EQ(r["backups"], ok(nullptr));
    EXPECT_EQ(r["backupsAgain"], ok(nullptr));

    // One notification: the note that was awaited, with its title cut to 120 code points; then
    // the last one. The client sends them in order on one connection.
    EXPECT_EQ(r["readyLast"], ok(nullptr));
    // Waiting for two and then requiring exactly two is what rules out extra notifications. The
    // unknown note, the refused path and the repeated announcement would all have arrived before
    // "Last".
    ASSERT_TRUE(notifications.wait_for_calls(2, 30s));
    auto calls = notifications.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].summary, "Summary ready");
    // 120 characters of 2 bytes each are the first 240 bytes of the title.
    EXPECT_EQ(calls[0].body, title.substr(0, 240));
    EXPECT_EQ(calls[1].body, "Last");

    // The clipboard holds the text while the program runs.
    auto clip = testkit::run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(clip.status, 0) << clip.err;
    EXPECT_EQ(clip.out, "Notes \u2014 h\u00e9llo");

    // The folder is under the private data home and did not exist before, so the command itself
    // has to create it before opening it.
    const fs::path folder = desktop.dir / "data/app.quelto.desktop/recordings";
    EXPECT_TRUE(fs::is_directory(folder));
    // The opener is a separate process and may write after the page has its answer, so the test
    // waits for the file. Two lines are expected because each of the two calls opens the folder.
    EXPECT_TRUE(testkit::wait_until(
        [&] {
            return fs::exists(desktop.dir / "opened") &&
                   testkit::read_file(desktop.dir / "opened") == folder.string() + "\n" + folder.string() + "\n";
        },
        30s))
        << (fs::exists(desktop.dir / "opened") ? testkit::read_file(desktop.dir / "opened") : "nothing opened");

    r = s.result("recorder");
    EXPECT_EQ(r["pin"], ok(nullptr));
    // Text is not converted to a boolean: the call is refused while its arguments are read.
    EXPECT_EQ(r["pinBad"],
              err("invalid args `pinned` for command `app_recorder_pin`: invalid type: string \"yes\", expected a boolean"));

    // Popping in closes the recorder window and brings the main window forward.
    s.open("pop_in");
    EXPECT_TRUE(testkit::wait_until([&] { return demo->out().find("HOOK show_main_window") != std::string::npos; }, 30s))
        << demo->out();
    // The two lines must follow each other directly, which fixes the order: the recorder is closed
    // first, then the main window is shown.
    EXPECT_NE(demo->out().find("HOOK close_recorder_window\nHOOK show_main_window"), std::string::npos) << demo->out();
    // The main page has been held until now, so its close request comes after the recorder was
    // popped in. It still answers null.
    s.open("close");
    ASSERT_TRUE(s.wait_result("closed")) << demo->out() << demo->err();
    EXPECT_EQ(s.result("closed")["close"], ok(nullptr));
    EXPECT_EQ(demo->wait(30s), 0) << demo->out() << demo->err();
    // Read after the demo has ended, when its output is complete. It shows that the accepted pin
    // request took effect.
    EXPECT_NE(demo->out().find("PINNED 1"), std::string::npos) << demo->out();
}
} // namespace

// The tests run through this helper rather than directly, as the service host has to lead to the
// local server. It receives g_namespace, which the tests and the server options read afterwards.
int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
