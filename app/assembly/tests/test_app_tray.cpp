// The real program's tray as a desktop's tray host sees it: a stand-in StatusNotifierWatcher
// on the program's own session bus reads the item's properties, picture and menu and clicks
// items; a page on the service's https origin (private mount namespace) drives commands, and a
// fake xdg-open records what the program opens.
#include "core/ui_text.h"
#include "testing/fake_watcher.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
// Passed to the runner in main; each test first asserts that its error is empty, because the
// pages, the notes and the settings can only be reached through the service's https origin.
testkit::ServiceNamespace g_namespace;

// The driver page; on the page action "end" it stops the recording.
const std::string tray_page = testkit::page_driver_html("tray", R"(
  await I.listen("quelto://action", async function (event) {
    await fetch("/action?" + encodeURIComponent(event.payload.action));
    if (event.payload.action !== "end") return;
    let answer;
    try { answer = "ok:" + JSON.stringify(await I.invoke("audio_stop", {})); } catch (e) { answer = "err:" + String(e); }
    fetch("/stopped?" + encodeURIComponent(answer));
  });
)");

// Reduces a menu to its labels so that a whole menu can be compared at once. A separator becomes
// "-" whatever label it carries.
std::vector<std::string> labels(const std::vector<testkit::MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.type == "separator" ? "-" : r.label);
    return out;
}

// The order matters: tests also index rows by it, with separators at 2 and 5, so 0 is "Take
// notes", 3 "Settings…" and 6 "Quit Quelto".
const std::vector<std::string> idle_labels = {"Take notes", "Open Quelto", "-", "Settings…", "Show Log Files…", "-",
                                              "Quit Quelto"};

// One run of the program with its bus, watcher, service and opener.
class TrayRun {
public:
    // Everything the program meets at startup is set up before the spawn at the end: the bus, the
    // opener, the pages and, unless watcher_first is false, the watcher. Without the watcher
    // m_watcher stays null, so start_watcher() must come before watcher(), item(), menu_when() or
    // property_when().
    explicit TrayRun(bool watcher_first = true, testkit::EnvChanges extra = {}) : m_bus(m_dir / "run/bus") {
        if (!m_bus.up()) throw std::runtime_error("no session bus");
        fs::create_directories(m_dir / "bin");
        // Appends each argument on a line of its own, so opening one path leaves exactly that path
        // and a newline, and a second call would show up as further lines.
        testkit::write_file(m_dir / "bin/xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (m_dir / "opened").string() + "'\n");
        ::chmod((m_dir / "bin/xdg-open").c_str(), 0755);
        if (watcher_first) start_watcher();

        auto o = testkit::service_https_options(g_namespace);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->serve("/desktop/welcome/", tray_page);
        m_driver = std::make_unique<testkit::PageDriver>(*m_server);
        // The driver page reports to these two paths by fetch; page_heard_end_and_stopped() waits
        // for those requests.
        for (const char* path : {"/action", "/stopped"}) m_server->serve(path, "ok", "text/plain");
        m_server->serve("/notes/*", "<!doctype html><title>note</title>");
        m_server->serve("/settings/*", "<!doctype html><title>settings</title>");

        auto env = testkit::program_env(m_dir.path(), m_bus, "https://" + std::string(SERVICE_HOST) + "/");
        const char* path = std::getenv("PATH");
        // The folder with the fake opener comes first, so a search of PATH finds it before a real
        // xdg-open. The old PATH stays behind it for all other tools.
        env["PATH"] = (m_dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        // Applied last, so a test's own values win over the common environment and over the PATH
        // set above.
        for (auto& [k, v] : extra) env[k] = v;
        m_child = testkit::Child::spawn({exe}, env);
    }

    // A failed ASSERT leaves the test with the program still running. The kill happens in the
    // destructor's body, so before the server, the watcher, the bus and the folder are torn down.
    ~TrayRun() {
        if (m_child) m_child->kill(SIGKILL);
    }

    void start_watcher() { m_watcher = std::make_unique<testkit::FakeStatusNotifierWatcher>(m_bus.address()); }
    testkit::FakeStatusNotifierWatcher& watcher() { return *m_watcher; }
    testkit::HttpServer& server() { return *m_server; }
    testkit::Child& child() { return *m_child; }
    const testkit::TempDir& dir() const { return m_dir; }

    // Normally the first call after the start, so its 60 seconds also cover the program's startup.
    // A timeout throws with the program's error output, since no test can go on without the item.
    testkit::SniRef item() {
        auto found = m_watcher->wait_for_item(60s);
        if (!found) throw std::runtime_error("the item never registered: " + m_child->err());
        return *found;
    }

    // Hands out the next round of steps and waits for all its answers; gives them as
    // "command=answer".
    std::vector<std::string> run_steps(const std::string& steps_json) {
        // The driver keeps the answers of all rounds, so this marks where the new ones begin. With
        // 1 earlier answer and 2 new texts there must be 3 in all, and entries 1 and 2 are
        // returned. Any other total, or no text at all, counts as a failed round.
        std::size_t before = m_driver->answers().size();
        auto texts = m_driver->run(steps_json, 60s);
        auto all = m_driver->answers();
        if (before + texts.size() != all.size() || texts.empty())
            throw std::runtime_error("the page did not answer: " + m_child->err());
        std::vector<std::string> out;
        for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].labelled());
        return out;
    }

    // Polls the menu until `ready` holds for it; gives the last menu read.
    std::vector<testkit::MenuRow> menu_when(const testkit::SniRef& item,
                                            const std::function<bool(const std::vector<testkit::MenuRow>&)>& ready) {
        std::vector<testkit::MenuRow> rows;
        testkit::wait_until(
            [&] {
                auto read = m_watcher->menu(item);
                // A failed read keeps the rows of the last good one, but does not count as ready.
                if (read) rows = *read;
                return read && ready(rows);
            },
            30s);
        return rows;
    }

    // Works like menu_when(), except that a failed read replaces the earlier value: if the last
    // read before the timeout fails, the result is empty.
    std::optional<std::string> property_when(const testkit::SniRef& item, const std::string& name,
                                             const std::function<bool(const std::string&)>& ready) {
        std::optional<std::string> value;
        testkit::wait_until(
            [&] {
                value = m_watcher->property(item, name);
                return value && ready(*value);
            },
            30s);
        return value;
    }

    // The page was told "end" and its audio_stop answered; the failure, or empty.
    std::string page_heard_end_and_stopped() {
        auto action = m_server->wait_for("/action", 30s);
        if (!action || action->query != "end") return "no \"end\" reached the page";
        auto stopped = m_server->wait_for("/stopped", 30s);
        if (!stopped) return "the page never stopped";
        // The page encodes its answer, which turns "ok:" into "ok%3A", so only the two letters
        // before the colon are compared.
        if (stopped->query.rfind("ok", 0) != 0) return "audio_stop: " + stopped->query;
        return {};
    }

    std::string log() const { return testkit::program_log(m_dir.path()); }

private:
    // The order of the members matters: the bus is built from a path inside m_dir, and the driver
    // from the server. Destruction runs in reverse, so the folder goes last.
    testkit::TempDir m_dir;
    testkit::SessionBus m_bus;
    std::unique_ptr<testkit::FakeStatusNotifierWatcher> m_watcher;
    std::unique_ptr<testkit::HttpServer> m_server;
    std::unique_ptr<testkit::PageDriver> m_driver;
    std::unique_ptr<testkit::Child> m_child;
};

// Compares red, green and blue only; alpha may differ from pixel to pixel. An empty picture counts
// as not tinted, so a picture without data cannot pass.
bool every_pixel_tinted(const testkit::SniPicture& p) {
    for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4)
        if (p.rgba[i] != 250 || p.rgba[i + 1] != 198 || p.rgba[i + 2] != 100) return false;
    return !p.rgba.empty();
}

// "M:SS" as seconds, or -1.
int seconds_of(const std::string& label) {
    std::smatch m;
    if (!std::regex_match(label, m, std::regex(R"((\d+):(\d\d))"))) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

} // namespace

TEST(AppTray, IdleItemReadyNoteAndItemClicks) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    TrayRun run;
    auto item = run.item();
    EXPECT_EQ(run.watcher().property(item, "Id"), "quelto");
    EXPECT_EQ(run.watcher().property(item, "Title"), "Quelto");
    EXPECT_EQ(run.property_when(item, "Status", [](auto& v) { return v == "Active"; }), "Active");
    // Accepts a missing property as well as an empty one; both mean no text beside the idle icon.
    EXPECT_EQ(run.watcher().property(item, "XAyatanaLabel").value_or(""), "");

    auto rows = run.menu_when(item, [](auto& r) { return labels(r) == idle_labels; });
    ASSERT_EQ(labels(rows), idle_labels);
    // Shortcuts are compared as JSON text: a list of key combinations, each with its modifiers
    // first and the key's name last, as in "comma" below.
    EXPECT_EQ(rows[0].shortcut, R"([["Control","Alt","n"]])");
    EXPECT_EQ(rows[1].shortcut, "");
    EXPECT_EQ(rows[3].shortcut, R"([["Control","comma"]])");
    EXPECT_EQ(rows[4].shortcut, "");
    EXPECT_EQ(rows[6].shortcut, R"([["Control","q"]])");
    for (const auto& r : rows) EXPECT_TRUE(r.enabled) << r.label;

    auto picture = run.watcher().picture(item);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 44);
    EXPECT_EQ(picture->height, 44);
    EXPECT_TRUE(every_pixel_tinted(*picture));

    // A ready note comes first in the menu; its click opens the note and the row goes.
    auto answers = run.run_steps(R"([["app_note_taken", {"id": "n1"}],
      ["app_note_ready", {"id": "n1", "title": "Überprüfung der Quartalszahlen für das Führungsteam", "path": "/notes/n1"}]])");
    EXPECT_EQ(answers[1], "app_note_ready=ok:null");
    // The title is cut after 40 characters and gets an ellipsis. Those 40 characters take 43 bytes
    // in UTF-8 because of the three umlauts, so a cut that counted bytes would give a different
    // label.
    const std::string ready = "Summary ready — Überprüfung der Quartalszahlen für das F…";
    rows = run.menu_when(item, [&](auto& r) { return !r.empty() && r[0].label == ready; });
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, ready);
    EXPECT_EQ(rows[1].type, "separator");
    ASSERT_TRUE(run.watcher().click(item, ready));
    ASSERT_TRUE(run.server().wait_for("/notes/n1", 30s));
    rows = run.menu_when(item, [](auto& r) { return labels(r) == idle_labels; });
    EXPECT_EQ(labels(rows), idle_labels);

    ASSERT_TRUE(run.watcher().click(item, "Settings…"));
    ASSERT_TRUE(run.server().wait_for("/settings/account/desktop", 30s));
    ASSERT_TRUE(run.watcher().click(item, "Take notes"));
    auto new_note = run.server().wait_for("/notes/new", 30s);
    ASSERT_TRUE(new_note);
    EXPECT_EQ(new_note->query, "share=private");
    ASSERT_TRUE(run.watcher().click(item, "Show Log Files…"));
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(run.dir() / "opened"); }, 30s));
    // The exact match also shows that the opener got a single argument, the program's folder under
    // state.
    EXPECT_EQ(testkit::read_file(run.dir() / "opened"), (run.dir() / "state/quelto").string() + "\n");

    // Has to be the last click, because the program ends with it. The picture read earlier still
    // holds its source path, which is how the folder can be checked afterwards.
    ASSERT_TRUE(run.watcher().click(item, "Quit Quelto"));
    auto status = run.child().wait(30s);
    ASSERT_TRUE(status) << run.log();
    EXPECT_EQ(*status, 0);
    // The picture folder went with the program.
    EXPECT_FALSE(fs::exists(fs::path(picture->source).parent_path()));
}

TEST(AppTray, RecordingMenuPictureLabelAndSettings) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    TrayRun run;
    auto item = run.item();
    // Taken before anything is recorded, as the baseline the recording picture must differ from.
    auto idle_picture = run.watcher().picture(item);
    ASSERT_TRUE(idle_picture);

    // show_tray off: hidden while idle.
    EXPECT_EQ(run.run_steps(R"([["desktop_settings_set", {"key": "show_tray", "value": false}]])")[0],
              "desktop_settings_set=ok:null");
    EXPECT_EQ(run.property_when(item, "Status", [](auto& v) { return v == "Passive"; }), "Passive");

    auto started = run.run_steps(R"([["audio_start", {}]])");
    ASSERT_EQ(started[0].rfind("audio_start=ok", 0), 0u) << started[0];
    // show_tray is still off here, so it is the recording that brings the item back.
    EXPECT_EQ(run.property_when(item, "Status", [](auto& v) { return v == "Active"; }), "Active");
    // Recognised by its second row, because the first holds a running time and has no fixed text.
    auto rows = run.menu_when(item, [](auto& r) { return r.size() > 1 && r[1].label == "Stop taking notes"; });
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].label.rfind("● Taking notes · ", 0), 0u) << rows[0].label;
    // The prefix is cut off by its length in bytes, which covers the multibyte "●" and "·" too: "●
    // Taking notes · 0:03" leaves "0:03", which is 3 seconds.
    EXPECT_GE(seconds_of(rows[0].label.substr(std::string("● Taking notes · ").size())), 0) << rows[0].label;
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_TRUE(rows[1].enabled);
    EXPECT_EQ(rows[1].shortcut, R"([["Control","Alt","n"]])");
    EXPECT_EQ(labels(rows).back(), "Quit Quelto");

    std::optional<testkit::SniPicture> recording_picture;
    // The new picture may arrive later than the new menu, so it is polled until its pixels change.
    // It must keep the tint, so the colour alone cannot tell the two states apart.
    testkit::wait_until(
        [&] {
            recording_picture = run.watcher().picture(item);
            return recording_picture && recording_picture->rgba != idle_picture->rgba;
        },
        30s);
    ASSERT_TRUE(recording_picture);
    EXPECT_NE(recording_picture->rgba, idle_picture->rgba);
    EXPECT_NE(recording_picture->source, idle_picture->source);
    EXPECT_TRUE(every_pixel_tinted(*recording_picture));

    // The label counts the seconds: two successive values, one second apart.
    auto first = run.property_when(item, "XAyatanaLabel", [](auto& v) { return seconds_of(v) >= 1; });
    ASSERT_TRUE(first);
    // Waits for any larger value and then requires a step of exactly one, such as "0:01" then
    // "0:02"; a label that skipped a second would fail.
    auto next = run.property_when(item, "XAyatanaLabel", [&](auto& v) { return seconds_of(v) > seconds_of(*first); });
    ASSERT_TRUE(next);
    std::cout << "label " << *first << " then " << *next << "\n";
    EXPECT_EQ(seconds_of(*next), seconds_of(*first) + 1);

    // menu_bar_title off: no label, also while recording.
    run.run_steps(R"([["desktop_settings_set", {"key": "menu_bar_title", "value": false}]])");
    EXPECT_EQ(run.property_when(item, "XAyatanaLabel", [](auto& v) { return v.empty(); }), "");

    // "Stop taking notes" tells the page "end"; once it stopped, the idle menu is back and
    // the item hidden again.
    ASSERT_TRUE(run.watcher().click(item, "Stop taking notes"));
    EXPECT_EQ(run.page_heard_end_and_stopped(), "");
    rows = run.menu_when(item, [](auto& r) { return labels(r) == idle_labels; });
    EXPECT_EQ(labels(rows), idle_labels);
    // Hidden again because show_tray was never turned back on.
    EXPECT_EQ(run.property_when(item, "Status", [](auto& v) { return v == "Passive"; }), "Passive");

    run.child().kill(SIGTERM);
    auto status = run.child().wait(30s);
    ASSERT_TRUE(status) << run.log();
    // Status 0 means that the program handled SIGTERM and left by itself.
    EXPECT_EQ(*status, 0);
}

TEST(AppTray, QuitWhileRecordingEndsTheNoteFirst) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    ASSERT_EQ(g_namespace.error, "");
    TrayRun run;
    auto item = run.item();
    auto started = run.run_steps(R"([["audio_start", {}]])");
    ASSERT_EQ(started[0].rfind("audio_start=ok", 0), 0u) << started[0];
    // "Quit Quelto" is in the idle menu too, so the click has to wait until the tray shows the
    // recording. Otherwise it could land before the tray knows of one. The rows themselves are not
    // needed.
    run.menu_when(item, [](auto& r) { return r.size() > 1 && r[1].label == "Stop taking notes"; });
    ASSERT_TRUE(run.watcher().click(item, "Quit Quelto"));
    EXPECT_EQ(run.page_heard_end_and_stopped(), "");
    auto status = run.child().wait(60s);
    ASSERT_TRUE(status) << run.log();
    EXPECT_EQ(*status, 0);
    // Ending the note and exiting with 0 is not enough: the log must also be free of the message
    // that the page failed to end it.
    EXPECT_EQ(run.log().find("the page did not end the note"), std::string::npos) << run.log();
}

TEST(AppTray, LateWatcherGetsTheItemInTheInterfaceLanguage) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, so they get no value here; one
    // left from the tester's own session could select another language.
    TrayRun run(false, {{"LANG", "ja_JP.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},
                        {"LC_MESSAGES", std::nullopt}});
    // The page loads after the setup step built the tray.
    ASSERT_TRUE(run.server().wait_for("/steps", 60s)) << run.child().err();
    run.start_watcher();
    auto item = run.item();
    // Built from the program's own text table with the keys in the order of idle_labels; "-" is
    // passed through, as labels() writes separators.
    std::vector<std::string> expected;
    for (const char* key : {"record", "open", "-", "settings", "show_logs", "-", "quit"})
        expected.push_back(std::string(key) == "-" ? "-" : std::string(quelto::ui_text("ja", key)));
    auto rows = run.menu_when(item, [&](auto& r) { return labels(r) == expected; });
    EXPECT_EQ(labels(rows), expected);

    // The setup step's skipped steps are logged one per line; the tray and meeting detection
    // are none of them.
    auto log = run.log();
    // A step's name may be logged with or without quotes. The form without them must end the line,
    // so that looking for "tray" does not match a longer name that starts with it.
    auto skipped = [&](const std::string& step) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("not part of this build") != std::string::npos &&
                (line.find("step=\"" + step + "\"") != std::string::npos || line.ends_with("step=" + step)))
                return true;
        return false;
    };
    EXPECT_FALSE(skipped("meeting detection")) << log;
    EXPECT_FALSE(skipped("tray")) << log;
    run.child().kill(SIGTERM);
    auto status = run.child().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

int main(int argc, char** argv) {
    // The tests run inside the namespace in which SERVICE_HOST leads to the test's own server.
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
