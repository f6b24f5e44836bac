// The real program under the rig's display, each run on a private session bus and private
// folders, pointed at a loopback server with QUELTO_URL.
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/x11.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
const std::string user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 QueltoDesktop/0.7.5";

// Reports what the page sees back to its server, and every key pressed in it.
const std::string report_page = R"(<!doctype html><title>t</title><script>
fetch("/report?where=" + encodeURIComponent(location.pathname) + "&target=" + encodeURIComponent(window.__QUELTO_TARGET__)
  + "&lang=" + encodeURIComponent(window.__QUELTO_LANG__) + "&ipc=" + (typeof window.__QUELTO_IPC__));
addEventListener("keydown", function (e) { fetch("/key?k=" + encodeURIComponent(e.key)); });
</script>)";

// One run's world: folders, a private session bus, the service.
class World {
public:
    World() {
        EXPECT_TRUE(m_session.up()) << "private session bus did not come up";
        m_server.serve("/", report_page);
        m_server.serve("/desktop/welcome/", report_page);
        m_server.serve("/report", "ok", "text/plain");
        m_server.serve("/key", "ok", "text/plain");
        m_server.serve("/desktop/agenda/", R"({"events":[],"calendars":0})", "application/json");
    }

    testkit::HttpServer& server() { return m_server; }
    std::filesystem::path dir(const std::string& name) const { return m_dir / name; }
    std::filesystem::path config_dir() const { return m_dir / "config/app.quelto.desktop"; }

    testkit::EnvChanges env() const {
        testkit::EnvChanges env = testkit::program_env(m_dir, m_session, m_server.url("/"));
        env.merge(testkit::EnvChanges{{"LANG", "en_US.UTF-8"},
                                      {"LANGUAGE", std::nullopt},
                                      {"LC_ALL", std::nullopt},
                                      {"LC_MESSAGES", std::nullopt},
                                      {"QUELTO_LOG", "debug"}});
        return env;
    }
    std::map<std::string, std::string> run_env() const { return testkit::run_env(env()); }

    std::unique_ptr<testkit::Child> start(const std::vector<std::string>& args = {}, testkit::EnvChanges extra = {}) {
        auto env = this->env();
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::Child::spawn(argv, env);
    }

    // A later launch: waits for it to end.
    testkit::CommandResult launch_again(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::run(argv, run_env());
    }

    std::string log() const { return testkit::program_log(m_dir); }

private:
    testkit::TempDir m_dir_owner;
    std::filesystem::path m_dir = m_dir_owner.path();
    testkit::SessionBus m_session{m_dir / "run/bus"};
    testkit::HttpServer m_server;
};

// The main window's X id.
std::string main_window(const testkit::Child& child) {
    std::string id;
    testkit::wait_until([&] { return !(id = testkit::X11{}.visible_window_of(child.pid())).empty(); }, 30s);
    return id;
}

// Waits for the launch page's probe and the navigation to `path`; gives the navigation.
std::optional<testkit::HttpRequest> entered(testkit::HttpServer& server, const std::string& path) {
    return server.wait_for(path, 30s, 2);
}

// The program has handled every X event that came before a key press once the page has seen
// that key: GTK takes events in order.
void press_key_through(testkit::HttpServer& server, const std::string& window) {
    testkit::run({"xdotool", "windowactivate", "--sync", window});
    std::size_t seen = server.requests_to("/key").size();
    // The first press can go before the page has the keyboard focus: press until one arrives.
    bool arrived = testkit::wait_until(
        [&] {
            testkit::run({"xdotool", "key", "shift"});
            return server.wait_for("/key", 1s, seen + 1).has_value();
        },
        30s);
    ASSERT_TRUE(arrived) << "no key press reached the page";
}

} // namespace

TEST(AppProcess, FirstRunEntersTheWelcomePageWithGlobalsAndPoller) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    testkit::HttpServer other;
    // On the other origin the page's own load handler runs after the poller's would have.
    other.serve("/elsewhere", report_page + R"(<script>addEventListener("load", function () { fetch("/loaded"); });</script>)");
    other.serve("/report", "ok", "text/plain");
    other.serve("/loaded", "ok", "text/plain");
    // The welcome page leaves for another origin once the service has seen the poller's request.
    world.server().handle("/agenda-seen", [&world](const testkit::HttpRequest&) {
        return testkit::HttpResponse{200, "text/plain",
                                     world.server().requests_to("/desktop/agenda/").empty() ? "no" : "yes", {}};
    });
    world.server().serve("/desktop/welcome/", report_page + R"(<script>addEventListener("load", async function () {
  while ((await (await fetch("/agenda-seen")).text()) !== "yes") await new Promise(function (r) { setTimeout(r, 50); });
  location.href = )" + nlohmann::json(other.url("/elsewhere")).dump() + R"(;
});</script>)");
    auto child = world.start({}, {{"LANG", "ja_JP.UTF-8"}});

    auto welcome = entered(world.server(), "/desktop/welcome/");
    ASSERT_TRUE(welcome) << child->err();
    auto both = world.server().requests_to("/desktop/welcome/");
    EXPECT_EQ(both[1].query, "next=/");
    EXPECT_EQ(both[1].header("user-agent"), user_agent);
    EXPECT_LE(both[0].time, both[1].time);

    auto report = world.server().wait_for("/report", 30s);
    ASSERT_TRUE(report);
    auto fields = testkit::query_fields(report->query);
    EXPECT_EQ(fields["where"], "/desktop/welcome/");
    EXPECT_EQ(fields["target"], world.server().url("/desktop/welcome/?next=/"));
    EXPECT_EQ(fields["lang"], "ja");
    EXPECT_EQ(fields["ipc"], "object");

    auto agenda = world.server().wait_for("/desktop/agenda/", 30s);
    ASSERT_TRUE(agenda);
    EXPECT_EQ(agenda->header("accept"), "application/json");

    // On another origin the poller stays quiet: nothing by the time the page's own load
    // handler, which runs after the poller's, has asked.
    ASSERT_TRUE(other.wait_for("/report", 30s));
    ASSERT_TRUE(other.wait_for("/loaded", 30s));
    EXPECT_TRUE(other.requests_to("/desktop/agenda/").empty());
    testkit::stop_program(*child);
}

// A temporary file that a killed save left beside the settings is never read and is gone
// once the program has started.
TEST(AppProcess, OnboardedSettingsResumeTheLastPage) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    world.server().serve("/notes/42", report_page);
    testkit::write_file(world.config_dir() / "settings.json", R"({"onboarded": true, "last_path": "/notes/42?tab=1"})");
    const auto leftover = world.config_dir() / "settings.json.tmp";
    testkit::write_file(leftover, R"({"onboarded": true, "last_path": "/notes/7"})");
    auto child = world.start();
    auto page = entered(world.server(), "/notes/42");
    ASSERT_TRUE(page) << child->err();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(page->query, "tab=1");
    auto report = world.server().wait_for("/report", 30s);
    ASSERT_TRUE(report);
    EXPECT_EQ(testkit::query_fields(report->query)["target"], world.server().url("/notes/42?tab=1#quelto-resume"));
    EXPECT_EQ(testkit::query_fields(report->query)["lang"], "en");
    EXPECT_TRUE(world.server().requests_to("/desktop/welcome/").empty());
    testkit::stop_program(*child);
}

TEST(AppProcess, SecondLaunchHandsSignInLinksOverAndExits) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    world.server().serve("/desktop/login/exchange/", report_page);
    auto child = world.start();
    ASSERT_TRUE(entered(world.server(), "/desktop/welcome/")) << child->err();

    auto second = world.launch_again({"quelto://auth?code=abc"});
    EXPECT_EQ(second.status, 0) << second.err;
    auto exchange = world.server().wait_for("/desktop/login/exchange/", 30s);
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->query, "code=abc");

    // Nothing forwarded: two items, another scheme, no item. A last link is forwarded after
    // them, so anything they had forwarded would have arrived by the time it does.
    for (auto args : std::vector<std::vector<std::string>>{
             {"quelto://auth?code=two", "x"}, {"https://quelto.app/?code=web"}, {}, {"quelto://auth?code=last"}}) {
        auto again = world.launch_again(args);
        EXPECT_EQ(again.status, 0) << again.err;
    }
    ASSERT_TRUE(world.server().wait_for("/desktop/login/exchange/", 30s, 2));
    // The sign-in mark skips the launch page's probe: one request for each link.
    auto exchanges = world.server().requests_to("/desktop/login/exchange/");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[1].query, "code=last");
    EXPECT_NE(child->wait(0ms), std::optional<int>(0)); // the first instance still runs
    testkit::stop_program(*child);
    // Each later launch wrote its own start line.
    std::string log = world.log();
    std::size_t starts = 0;
    for (auto at = log.find("Quelto started"); at != std::string::npos; at = log.find("Quelto started", at + 1)) ++starts;
    EXPECT_EQ(starts, 6u);
}

TEST(AppProcess, StartLinkAndSchemeRegistration) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    world.server().serve("/desktop/login/exchange/", report_page);
    auto child = world.start({"quelto://auth?code=first"});
    auto exchange = world.server().wait_for("/desktop/login/exchange/", 30s);
    ASSERT_TRUE(exchange) << child->err();
    EXPECT_EQ(exchange->query, "code=first");

    auto entry = world.dir("data") / "applications/quelto-desktop-handler.desktop";
    ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(entry); }, 20s));
    EXPECT_NE(testkit::read_file(entry).find("MimeType=x-scheme-handler/quelto"), std::string::npos);
    bool is_default = testkit::wait_until(
        [&] {
            auto r = testkit::run({"xdg-mime", "query", "default", "x-scheme-handler/quelto"}, world.run_env());
            return r.out == "quelto-desktop-handler.desktop\n";
        },
        20s);
    EXPECT_TRUE(is_default);
    testkit::stop_program(*child);
}

TEST(AppProcess, CtrlAltNOpensANewNote) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    world.server().serve("/notes/new", report_page);
    auto child = world.start();
    ASSERT_TRUE(entered(world.server(), "/desktop/welcome/")) << child->err();
    ASSERT_FALSE(main_window(*child).empty());
    // The grab is in place once the start has logged past it (the screen watch comes next).
    ASSERT_TRUE(testkit::wait_until([&] { return world.log().find("screen watch") != std::string::npos; }, 30s))
        << world.log();
    // The card answers are registered, not skipped.
    EXPECT_EQ(world.log().find("card answers"), std::string::npos) << world.log();
    testkit::run({"xdotool", "key", "ctrl+alt+n"});
    auto note = world.server().wait_for("/notes/new", 30s);
    ASSERT_TRUE(note) << world.log();
    EXPECT_EQ(note->query, "share=private");
    testkit::stop_program(*child);
}

TEST(AppProcess, CloseHidesTheMainWindowAndSigtermSavesItsGeometry) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    auto child = world.start();
    ASSERT_TRUE(entered(world.server(), "/desktop/welcome/")) << child->err();
    std::string id = main_window(*child);
    ASSERT_FALSE(id.empty());
    testkit::run({"xdotool", "windowsize", "--sync", id, "1000", "700"});
    testkit::run({"xdotool", "windowmove", "--sync", id, "120", "90"});

    // Closing hides; the process lives on. The close comes after the new geometry on the
    // program's X connection, so once the window is hidden the program has seen that geometry.
    testkit::run({"xdotool", "windowactivate", "--sync", id});
    testkit::run({"xdotool", "key", "alt+F4"}); // the window manager closes the active window
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::X11{}.visible_window_of(child->pid()).empty(); }, 30s));
    // A later launch with a web link forwards nothing but brings the window back: the first
    // instance still runs.
    EXPECT_EQ(world.launch_again({"https://quelto.app/"}).status, 0);
    EXPECT_FALSE(main_window(*child).empty());
    EXPECT_FALSE(child->wait(0ms));

    testkit::stop_program(*child);
    auto saved = nlohmann::json::parse(testkit::read_file(world.config_dir() / ".window-state.json"));
    ASSERT_TRUE(saved.contains("main")) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], 1000);
    EXPECT_EQ(saved["main"]["height"], 700);

    // The next start comes back with that size.
    auto again = world.start();
    std::string id2 = main_window(*again);
    ASSERT_FALSE(id2.empty());
    std::string geometry;
    EXPECT_TRUE(testkit::wait_until(
        [&] {
            geometry = testkit::run({"xdotool", "getwindowgeometry", id2}).out;
            return geometry.find("Geometry: 1000x700") != std::string::npos;
        },
        30s))
        << geometry;

    // Maximized (a double click on the title bar) comes back maximized, with the size to
    // return to kept.
    auto shell_geometry = testkit::run({"xdotool", "getwindowgeometry", "--shell", id2}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shell_geometry, m, std::regex(R"(X=(\d+)\nY=(\d+))"))) << shell_geometry;
    int x = std::stoi(m[1]) + 200, y = std::stoi(m[2]) - 25;
    testkit::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"});
    auto maximized = [](const std::string& window) {
        return testkit::run({"xprop", "-id", window, "_NET_WM_STATE"}).out.find("_NET_WM_STATE_MAXIMIZED_HORZ") !=
               std::string::npos;
    };
    ASSERT_TRUE(testkit::wait_until([&] { return maximized(id2); }, 30s));
    press_key_through(world.server(), id2); // the program has seen the maximized state
    testkit::stop_program(*again);
    saved = nlohmann::json::parse(testkit::read_file(world.config_dir() / ".window-state.json"));
    EXPECT_EQ(saved["main"]["maximized"], true) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], 1000);

    auto third = world.start();
    std::string id3 = main_window(*third);
    ASSERT_FALSE(id3.empty());
    EXPECT_TRUE(testkit::wait_until([&] { return maximized(id3); }, 30s));
    testkit::stop_program(*third);
}

// Over plain http the page's health answer is refused by the grants, so a ping goes
// unanswered: a focus check reloads the page through the launch page after 3 s. Checks are
// at least 20 s apart, and the first focus (on the launch page) starts that quiet period too.
// (Three reloads within a minute cannot come from focus checks 20 s apart; the limit itself is
// a unit test.)
TEST(AppProcess, UnansweredHealthPingReloadsThroughTheLaunchPage) {
    QUELTO_REQUIRE_DISPLAY();
    using Clock = std::chrono::steady_clock;
    World world;
    auto spawned = Clock::now(); // before the first focus, whenever that comes
    auto child = world.start();
    ASSERT_TRUE(entered(world.server(), "/desktop/welcome/")) << child->err();
    std::string id = main_window(*child);
    ASSERT_FALSE(id.empty());
    auto loads = [&] { return world.server().requests_to("/desktop/welcome/"); };

    // Focuses the window again every 10 s (longer than a reload takes even on a loaded
    // machine, so the last focus is the one that checked) until the launch page probes again.
    // Gives the focus times.
    auto focus_until_probe = [&](std::size_t probe) {
        std::vector<Clock::time_point> focuses;
        auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline) {
            focuses.push_back(Clock::now());
            testkit::run({"xdotool", "windowminimize", "--sync", id});
            testkit::run({"xdotool", "windowactivate", "--sync", id});
            if (world.server().wait_for("/desktop/welcome/", 10s, probe)) break;
        }
        return focuses;
    };
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    // The first reload: its probe, then the return to the page shown.
    auto focuses = focus_until_probe(3);
    auto back = world.server().wait_for("/desktop/welcome/", 30s, 4);
    ASSERT_TRUE(back) << world.log();
    EXPECT_EQ(back->query, "next=/");
    auto reload = loads()[2].time;
    std::cout << "first reload " << seconds(reload - spawned) << " s after the start, "
              << seconds(reload - focuses.back()) << " s after the focus that checked; " << focuses.size()
              << " focuses\n";
    // Focuses inside the quiet period that began with the first focus did nothing.
    EXPECT_GT(focuses.size(), 1u);
    EXPECT_GE(reload - spawned, 23s); // 20 s of quiet, then 3 s for the answer
    EXPECT_GE(reload - focuses.back(), 3s);

    // Quiet again: the next check comes no earlier than 20 s after the one that reloaded.
    auto checked = focuses.back();
    auto later = focus_until_probe(5);
    ASSERT_TRUE(world.server().wait_for("/desktop/welcome/", 30s, 6)) << world.log();
    auto second = loads()[4].time;
    std::cout << "second reload " << seconds(second - checked) << " s after the first check; " << later.size()
              << " focuses\n";
    EXPECT_GT(later.size(), 1u);
    EXPECT_GE(second - checked, 23s);
    EXPECT_GE(second - later.back(), 3s);
    testkit::stop_program(*child);
}

// Without update-desktop-database on PATH the registration is incomplete: one warning, and
// the start goes on.
TEST(AppProcess, SchemeRegistrationFailureIsAWarning) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    auto bin = world.dir("bin");
    std::filesystem::create_directories(bin);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            auto name = e.path().filename();
            if (name == "update-desktop-database" || std::filesystem::exists(bin / name)) continue;
            std::filesystem::create_symlink(e.path(), bin / name);
        }
    }
    auto child = world.start({}, {{"PATH", bin.string()}});
    ASSERT_TRUE(entered(world.server(), "/desktop/welcome/")) << child->err();
    EXPECT_TRUE(testkit::wait_until(
        [&] { return world.log().find("WARN quelto_desktop::login: could not register the quelto:// scheme error=") != std::string::npos; },
        20s))
        << world.log();
    testkit::stop_program(*child);
}
