// The shell under Xvfb: the demo program runs as a child process against the loopback
// HTTP server; its printed events and the server's request log are checked.
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/http_server.h"
#include "testing/rig.h"

#ifndef SHELL_DEMO
#error "SHELL_DEMO must name the demo executable"
#endif

namespace {

using namespace std::chrono_literals;
using testkit::HttpServer;

using testkit::lines_with;

bool has_line(const std::string& out, const std::string& prefix) { return !lines_with(out, prefix).empty(); }

long field_t(const std::string& line) {
    auto pos = line.rfind(" t=");
    return pos == std::string::npos ? -1 : std::stol(line.substr(pos + 3));
}

testkit::CommandResult demo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SHELL_DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run(argv);
}

// The demo in the background, for tests that act while it runs.
std::unique_ptr<testkit::Child> spawn_demo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SHELL_DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Child::spawn(argv);
}

long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

TEST(ShellDemo, RemotePageHooksCloseThreadsAndExitCode) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/page", R"(<!doctype html><title>demo</title><script>
      fetch('/report?target=' + encodeURIComponent(window.__QUELTO_TARGET__) +
            '&lang=' + window.__QUELTO_LANG__ + '&order=' + window.__ORDER__)
        .then(function () { window.open('/popup'); });
    </script>)");
    server.serve("/report", "ok", "text/plain");
    server.serve("/popup", "popup");

    auto result = demo({"remote", server.url("/page"), "7"});
    SCOPED_TRACE(result.out + result.err);

    EXPECT_EQ(result.status, 7);
    EXPECT_TRUE(has_line(result.out, "ASK inline=1"));
    EXPECT_TRUE(has_line(result.out, "MONITORS n=1 first=1920x1080 scale=1")); // the rig's Xvfb screen
    EXPECT_TRUE(has_line(result.out, "NEW_WINDOW url=" + server.url("/popup")));
    EXPECT_TRUE(has_line(result.out, "REFUSED url=file:///etc/hostname"));
    EXPECT_TRUE(has_line(result.out, "CLOSE_PREVENTED label=main"));
    EXPECT_TRUE(has_line(result.out, "POST main=1"));
    // The close was prevented: the window is hidden but still there, and window.open
    // made no second window.
    EXPECT_TRUE(has_line(result.out, "STATE visible=0 alive=1 windows=1"));
    EXPECT_TRUE(has_line(result.out, "EXIT code=7"));

    auto page = server.requests_to("/page");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0].header("user-agent"), "Mozilla/5.0 (X11; Linux x86_64) QueltoDesktop/0.7.5");
    auto report = server.requests_to("/report");
    ASSERT_EQ(report.size(), 1u);
    std::string expected_target = server.url("/page");
    gchar* escaped = g_uri_escape_string(expected_target.c_str(), nullptr, FALSE);
    EXPECT_EQ(report[0].query, std::string("target=") + escaped + "&lang=vi&order=in-order");
    g_free(escaped);
    EXPECT_TRUE(server.requests_to("/popup").empty());
}

// A menu item reaches the application-wide handlers; "reload" there reloads the view through
// WebKit, so also a page whose script is stuck comes back.
TEST(ShellDemo, MenuRouteReloadsThePageThroughTheView) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/page", R"(<!doctype html><title>menu</title><script>
      fetch('/loaded').then(function () { for (;;) {} }); // then stuck for good
    </script>)");
    server.serve("/loaded", "ok", "text/plain");
    auto child = spawn_demo({"menu", server.url("/page")});
    ASSERT_TRUE(server.wait_for("/loaded", std::chrono::seconds(60))) << child->err();
    // As a user would: the item again while the page does not come back.
    bool back = false;
    for (int i = 0; i < 30 && !back; ++i) {
        child->kill(SIGUSR1);
        back = server.wait_for("/loaded", std::chrono::seconds(2), 2).has_value();
    }
    EXPECT_TRUE(back) << child->out() << child->err();
    EXPECT_TRUE(testkit::wait_until([&] { return has_line(child->out(), "MENU id=reload"); }, std::chrono::seconds(30)));
    child->kill(SIGTERM);
    auto status = child->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST(LaunchPage, EntersTheTargetNoEarlierThan900ms) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/app/", "<title>app</title>service");
    auto result = demo({"launch", server.url("/app/"), "en"});
    SCOPED_TRACE(result.out + result.err);
    ASSERT_EQ(result.status, 0);
    auto hits = server.requests_to("/app/");
    ASSERT_EQ(hits.size(), 2u); // the probe, then the page itself
    EXPECT_EQ(hits[0].header("cache-control"), "no-cache");
    // Both instants come from the demo's own clock: the launch page's script cannot start
    // before its navigation does, so this is a lower bound whatever the machine's load (the
    // probe's arrival at the server can lag its departure by any amount).
    auto launch = lines_with(result.out, "NAV url=quelto-app://localhost/index.html");
    auto target = lines_with(result.out, "NAV url=" + server.url("/app/"));
    ASSERT_EQ(launch.size(), 1u);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_GE(field_t(target[0]) - field_t(launch[0]), 900);
}

TEST(LaunchPage, CrossOriginToIsIgnored) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/app/", "service");
    server.serve("/evil", "evil");
    // localhost is another origin than 127.0.0.1 even on the same port.
    std::string to = "http://localhost:" + std::to_string(server.port()) + "/evil";
    gchar* escaped = g_uri_escape_string(to.c_str(), nullptr, FALSE);
    auto result = demo({"launch", server.url("/app/"), "en", std::string("index.html?signin=1&to=") + escaped});
    g_free(escaped);
    SCOPED_TRACE(result.out + result.err);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(server.requests_to("/app/").size(), 2u);
    EXPECT_TRUE(server.requests_to("/evil").empty());
}

TEST(LaunchPage, SigninFollowsSameOriginToWithoutProbe) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/app/", "service");
    server.serve("/desktop/login/exchange/", "exchanged");
    std::string to = server.url("/desktop/login/exchange/?code=abc");
    gchar* escaped = g_uri_escape_string(to.c_str(), nullptr, FALSE);
    auto result = demo({"launch", server.url("/"), "ja", std::string("index.html?signin=1&to=") + escaped});
    g_free(escaped);
    SCOPED_TRACE(result.out + result.err);
    ASSERT_EQ(result.status, 0);
    auto hits = server.requests_to("/desktop/login/exchange/");
    ASSERT_EQ(hits.size(), 1u); // followed once, never probed
    EXPECT_EQ(hits[0].query, "code=abc");
    EXPECT_TRUE(server.requests_to("/").empty());
    // The sign-in text showed (60 ms is long enough for one DOM report only by luck, so
    // check the timing instead: the hand-over does not wait for the 900 ms minimum, which
    // counts from before the launch page loaded).
    auto loaded = lines_with(result.out, "LOADED url=quelto-app://");
    auto nav = lines_with(result.out, "NAV url=" + to);
    ASSERT_FALSE(loaded.empty());
    ASSERT_FALSE(nav.empty());
    long handed_over = field_t(nav[0]) - field_t(loaded[0]);
    std::cout << "sign-in hand-over " << handed_over << " ms after the launch page loaded\n";
    EXPECT_LT(handed_over, 900);
}

// Accepts connections and resets them at once, so every probe fails with a network error;
// records when each connection came.
class RefusingListener {
public:
    explicit RefusingListener(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen");
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                linger l{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(c);
                std::lock_guard lock(m_mutex);
                m_times.push_back(std::chrono::steady_clock::now());
            }
        });
    }
    ~RefusingListener() { stop(); }
    void stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
            close(m_fd);
        }
    }
    // Connection times grouped into attempts (a fetch may open more than one connection).
    std::vector<std::chrono::steady_clock::time_point> attempts() {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (auto t : m_times)
            if (out.empty() || t - out.back() > 1s) out.push_back(t);
        return out;
    }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

// The retry timer's 5 s, seen from the server: a probe cannot leave early, but its arrival can
// lag on a loaded machine, so a gap may look a little short or quite a bit long. A doubled
// timer or a timer left running would show gaps of 3 s or less; one that never rearms, none.
constexpr long retry_gap_min_ms = 4500;
constexpr long retry_gap_max_ms = 8000;

TEST(LaunchPage, OfflineShowsTextsRetriesEvery5sAndEntersWhenTheServiceComesUp) {
    QUELTO_REQUIRE_DISPLAY();
    int port = HttpServer::free_port();
    std::string target = "http://127.0.0.1:" + std::to_string(port) + "/app/";
    auto listener = std::make_unique<RefusingListener>(port);
    auto child = spawn_demo({"launch", target, "en"});
    ASSERT_TRUE(child);

    // Three failed probes (at about 0 s, 5 s and 10 s after the first), then the service
    // comes up before the fourth. The listener stays a little past the third, so that every
    // connection of that attempt still fails.
    ASSERT_TRUE(testkit::wait_until([&] { return listener->attempts().size() >= 3; }, 60s))
        << listener->attempts().size() << " attempts\n" << child->out() << child->err();
    auto attempts = listener->attempts();
    std::this_thread::sleep_until(attempts[2] + 1s);
    attempts = listener->attempts();
    listener.reset();
    HttpServer::Options options;
    options.port = port;
    HttpServer server(options);
    server.serve("/app/", "service");

    auto status = child->wait(60s);
    SCOPED_TRACE(child->out() + child->err());
    ASSERT_TRUE(status) << "the launch page never entered";
    ASSERT_EQ(*status, 0);

    ASSERT_EQ(attempts.size(), 3u);
    auto hits = server.requests_to("/app/");
    ASSERT_EQ(hits.size(), 2u); // the probe, then the page itself
    std::vector<std::chrono::steady_clock::time_point> probes(attempts.begin(), attempts.end());
    probes.push_back(hits[0].time);
    for (std::size_t i = 1; i < probes.size(); ++i) {
        long gap = ms_between(probes[i - 1], probes[i]);
        std::cout << "probe " << i << " came " << gap << " ms after probe " << i - 1 << "\n";
        EXPECT_GE(gap, retry_gap_min_ms);
        EXPECT_LE(gap, retry_gap_max_ms);
    }
    EXPECT_TRUE(has_line(child->out(),
                         "DOM \"1|Cannot reach Quelto / Check your connection. Quelto will keep trying. / Try again\""));
    // The first probe after the service came up enters at once: the minimum has passed, so
    // the page does not wait 900 ms again.
    long entered = ms_between(hits[0].time, hits[1].time);
    std::cout << "entered " << entered << " ms after the successful probe\n";
    EXPECT_LT(entered, 900);
}

TEST(LaunchPage, RetryButtonProbesAtOnceWithoutDoublingTheTimer) {
    QUELTO_REQUIRE_DISPLAY();
    int port = HttpServer::free_port();
    std::string target = "http://127.0.0.1:" + std::to_string(port) + "/app/";
    RefusingListener listener(port);
    auto child = spawn_demo({"launch", target, "en"});
    ASSERT_TRUE(child);

    // The first probe failed and the offline text with its button shows.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return !listener.attempts().empty() && has_line(child->out(), "DOM \"1|Cannot reach Quelto"); }, 60s))
        << child->out() << child->err();
    auto first = listener.attempts().front();
    // Press 2 s into the 5 s wait: a timer left running would probe again 3 s after the press.
    std::this_thread::sleep_until(first + 2s);
    auto pressed = std::chrono::steady_clock::now();
    child->kill(SIGUSR1);
    ASSERT_TRUE(testkit::wait_until([&] { return has_line(child->out(), "CLICKED retry"); }, 30s))
        << child->out() << child->err();
    ASSERT_TRUE(testkit::wait_until([&] { return listener.attempts().size() >= 3; }, 60s))
        << listener.attempts().size() << " attempts\n" << child->out() << child->err();
    auto attempts = listener.attempts();
    listener.stop();
    HttpServer::Options options;
    options.port = port;
    HttpServer server(options); // the service comes up: the page enters and the demo ends
    server.serve("/app/", "service");
    auto status = child->wait(60s);
    SCOPED_TRACE(child->out() + child->err());
    ASSERT_TRUE(status) << "the launch page never entered";
    EXPECT_EQ(*status, 0);

    // The press probed before the first timer was due, and the next probe came a whole retry
    // interval after the press's probe, not when the first timer would have fired.
    long pressed_at = ms_between(first, pressed);
    long press_probe = ms_between(first, attempts[1]);
    long after_press = ms_between(attempts[1], attempts[2]);
    std::cout << "pressed " << pressed_at << " ms after the first probe; its probe came at " << press_probe
              << " ms; the next " << after_press << " ms after that\n";
    EXPECT_LT(press_probe, 4800) << "the press did not probe at once: the probe came from the timer";
    EXPECT_GE(after_press, retry_gap_min_ms);
    EXPECT_LE(after_press, retry_gap_max_ms);
}

TEST(ShellDemo, HooksThatThrowAreLoggedAndTheSafeChoiceIsTaken) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    server.serve("/page", R"(<!doctype html><title>throwing</title><script>
      addEventListener('load', function () {
        window.open('/popup');
        var frame = document.createElement('iframe'); // its file goes to the download hook
        frame.src = '/file.bin';
        document.body.appendChild(frame);
        location.href = '/forbidden';
      });
    </script>)");
    server.serve("/file.bin", std::string(4096, 'x'), "application/octet-stream");
    server.serve("/popup", "popup");
    server.serve("/forbidden", "forbidden");
    auto result = demo({"throwing", server.url("")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    for (const char* where : {"navigation hook", "new-window hook", "download destination hook", "scheme request",
                              "window event handler"})
        EXPECT_TRUE(has_line(result.out, std::string("LOG callback_failed where=") + where)) << where;
    // Navigation refused, no window made, nothing downloaded; the built-in page that could not
    // be served failed its load instead of waiting for ever; the second close handler ran.
    EXPECT_TRUE(server.requests_to("/forbidden").empty());
    EXPECT_TRUE(server.requests_to("/popup").empty());
    EXPECT_TRUE(has_line(result.out, "LOAD_FAILED label=boom url=quelto-app://localhost/boom.html"));
    EXPECT_TRUE(has_line(result.out, "CLOSE_SEEN label=main"));
    EXPECT_TRUE(has_line(result.out, "EXIT code=0"));
}

TEST(ShellDemo, BuiltInPageAskedForAfterTheApplicationEndedFailsCleanly) {
    QUELTO_REQUIRE_DISPLAY();
    auto result = demo({"late", "-"});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has_line(result.out, "FIRST code=0"));
    EXPECT_TRUE(has_line(result.out, "LATE the application has ended"));
    // The handlers stay registered once for the process and follow the application now running.
    EXPECT_EQ(lines_with(result.out, "SERVED url=quelto-app://localhost/error-bar.js").size(), 2u);
    EXPECT_TRUE(has_line(result.out, "SECOND code=0"));
}

struct ErrorBarCase {
    const char* name;
    const char* html;
    int bars;
};

class ErrorBar : public ::testing::TestWithParam<ErrorBarCase> {};

TEST_P(ErrorBar, DrawnOnlyOnErrorPagesAndOnce) {
    QUELTO_REQUIRE_DISPLAY();
    HttpServer server;
    std::string report = R"(<script>addEventListener('load', function () { setTimeout(function () {
        var host = document.querySelectorAll('#quelto-error-bar');
        var text = host.length ? host[0].shadowRoot.querySelector('.msg').textContent : '';
        fetch('/count?n=' + host.length + '&text=' + encodeURIComponent(text)); }, 200); });</script>)";
    server.serve("/page", std::string(GetParam().html) + report);
    server.serve("/count", "ok", "text/plain");
    auto child = spawn_demo({"page", server.url("/page")});
    ASSERT_TRUE(child);
    auto count = server.wait_for("/count", 30s);
    child->kill(SIGTERM);
    auto status = child->wait(30s);
    SCOPED_TRACE(child->out() + child->err());
    ASSERT_TRUE(count);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::string expected = "n=" + std::to_string(GetParam().bars) + "&text=";
    // German has no texts of its own: English.
    if (GetParam().bars) expected += "This%20page%20could%20not%20be%20loaded.";
    EXPECT_EQ(count->query, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ErrorBar,
    ::testing::Values(ErrorBarCase{"Marked", "<!doctype html><html data-quelto-error><body>oops", 1},
                      ErrorBarCase{"DjangoDebug",
                                   "<!doctype html><html><head><meta name=\"robots\" content=\"NONE,NOARCHIVE\">"
                                   "</head><body><div id=\"summary\">Page not found</div>",
                                   1},
                      ErrorBarCase{"RobotsWithoutSummary",
                                   "<!doctype html><html><head><meta name=\"robots\" content=\"NONE,NOARCHIVE\">"
                                   "</head><body>x",
                                   0},
                      ErrorBarCase{"Plain", "<!doctype html><html><body>fine", 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
