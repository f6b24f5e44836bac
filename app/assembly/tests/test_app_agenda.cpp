// The real program on the service's https origin (private mount namespace): the agenda that
// the page's poller fetches drives the ticker (a soon card, an automatic join through the
// desktop opener), and a page's downloads land in the user's download folder with the page
// and the user told how they ended.
#include "testing/a11y_tree.h"
#include "testing/fake_notifications.h"
#include "testing/http_server.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace;

using testkit::utc_rfc3339;

// A fake xdg-open first on PATH: appends each target to a file.
struct FakeOpener {
    std::filesystem::path bin;
    std::filesystem::path log;
    explicit FakeOpener(const testkit::TempDir& dir) : bin(dir / "bin"), log(dir / "opened") {
        std::filesystem::create_directories(bin);
        testkit::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
        chmod((bin / "xdg-open").c_str(), 0755);
    }
    std::string opened() const { return std::filesystem::exists(log) ? testkit::read_file(log) : ""; }
    std::string path_env() const {
        const char* old = std::getenv("PATH");
        return bin.string() + ":" + (old ? old : "/usr/bin:/bin");
    }
};


struct Program {
    testkit::TempDir dir;
    testkit::SessionBus session{dir / "run/bus"};
    std::unique_ptr<testkit::Child> child;

    void start(const testkit::EnvChanges& extra) {
        auto env = testkit::program_env(dir.path(), session, "https://" + std::string(SERVICE_HOST) + "/");
        for (const auto& [k, v] : extra) env[k] = v;
        child = testkit::Child::spawn({exe}, env);
    }
    std::string log() const { return testkit::program_log(dir.path()); }
    void stop() {
        if (!child) return;
        testkit::stop_program(*child);
        child.reset();
    }
    ~Program() {
        if (child) child->kill(SIGKILL);
    }
};

} // namespace

// A meeting 45 s ahead (with a preparation page) and one begun 30 s ago, as the page's poller
// fetches them, auto_join on, the desktop opener a fake on PATH.
class AgendaRun : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_EQ(g_namespace.error, "");
        ASSERT_TRUE(testkit::init_accessibility());
        ASSERT_TRUE(p.session.up());
        std::filesystem::create_directories(p.dir / "config/app.quelto.desktop");
        testkit::write_file(testkit::program_settings_file(p.dir.path()), R"({"auto_join": true})");
        server_holder = std::make_unique<testkit::HttpServer>(testkit::service_https_options(g_namespace));
        testkit::HttpServer& server = *server_holder;
        server.serve("/desktop/welcome/", "<!doctype html><title>welcome</title><p>welcome</p>");
        server.serve("/prep/standup", "<!doctype html><title>prep</title><p>prep</p>");
        server.handle("/desktop/agenda/", [](const testkit::HttpRequest&) {
            auto now = std::chrono::system_clock::now();
            testkit::HttpResponse r;
            r.content_type = "application/json";
            r.body = R"({"calendars": 1, "events": [
              {"id": "soon", "name": "Standup", "start": ")" + utc_rfc3339(now + 45s) + R"(", "end": ")" +
                     utc_rfc3339(now + 30min) + R"(", "url": "https://meet.example.com/soon", "platform": "zoom",
               "platform_label": "Zoom", "prep": {"text": "Read the notes", "url": "/prep/standup"}},
              ["begun", "Review", ")" + utc_rfc3339(now - 30s) + R"(", ")" + utc_rfc3339(now + 30min) +
                     R"(", "HTTPS://Meet.Example.com/Begun?pwd=secret", "google_meet", "Meet"]]})";
            return r;
        });
        // The cards are read and pressed over the rig's accessibility bus, which this process
        // keeps once its session bus is the program's.
        auto program_env = testkit::accessibility_env();
        ASSERT_TRUE(program_env["AT_SPI_BUS_ADDRESS"]) << "no accessibility bus";
        bus_env = std::make_unique<testkit::ScopedEnv>(testkit::EnvChanges{
            {"DBUS_SESSION_BUS_ADDRESS", p.session.address()}, {"AT_SPI_BUS_ADDRESS", program_env["AT_SPI_BUS_ADDRESS"]}});
        program_env["PATH"] = opener.path_env();
        p.start(program_env);
        ASSERT_TRUE(server.wait_for("/desktop/agenda/", 60s)) << p.child->err();
    }

    // The first tick (15 s after the start) opens the begun meeting's link, as the URL parser
    // writes it, logged without its query.
    void expect_begun_meeting_joined() {
        ASSERT_TRUE(testkit::wait_until([&] { return !opener.opened().empty(); }, 60s)) << p.log();
        ASSERT_TRUE(testkit::wait_until(
            [&] { return p.log().find("opening meeting link") != std::string::npos; }, 30s));
        EXPECT_EQ(opener.opened(), begun_url + "\n");
        auto log = p.log();
        EXPECT_NE(log.find("https://meet.example.com/Begun"), std::string::npos) << log;
        EXPECT_EQ(log.find("pwd=secret"), std::string::npos) << "the query stays out of the log";
    }

    // The same tick raises the soon card of the meeting ahead, in its own window: empty once
    // it is there.
    std::string soon_card() {
        return testkit::wait_for_texts(
            program(), {"Standup starts in 1 min", "Join on Zoom. Notes auto-start.", "Read the notes"},
            {"Join", "Prepare"}, {}, 60s);
    }

    testkit::A11yScope program() const { return {p.child->pid(), {}}; }

    const std::string begun_url = "https://meet.example.com/Begun?pwd=secret";
    Program p;
    FakeOpener opener{p.dir};
    std::unique_ptr<testkit::HttpServer> server_holder;
    std::unique_ptr<testkit::ScopedEnv> bus_env;
};

TEST_F(AgendaRun, FirstTickJoinsTheBegunMeetingAndJoinOpensTheOneAhead) {
    ASSERT_NO_FATAL_FAILURE(expect_begun_meeting_joined());
    ASSERT_EQ(soon_card(), "");
    ASSERT_TRUE(testkit::press(program(), "Join")) << testkit::A11yTree(program()).dump();
    ASSERT_TRUE(testkit::wait_until([&] { return opener.opened() != begun_url + "\n"; }, 30s)) << p.log();
    EXPECT_EQ(opener.opened(), begun_url + "\nhttps://meet.example.com/soon\n");
    EXPECT_TRUE(server_holder->requests_to("/prep/standup").empty());
    p.stop();
}

TEST_F(AgendaRun, PrepareLoadsThePreparationPage) {
    ASSERT_NO_FATAL_FAILURE(expect_begun_meeting_joined());
    ASSERT_EQ(soon_card(), "");
    ASSERT_TRUE(testkit::press(program(), "Prepare")) << testkit::A11yTree(program()).dump();
    ASSERT_TRUE(server_holder->wait_for("/prep/standup", 30s)) << p.log();
    EXPECT_EQ(opener.opened(), begun_url + "\n"); // nothing joined
    p.stop();
}

namespace {

// Serves one cut-short download per connection on 127.0.0.1: it promises a chunk of 100,000
// bytes, sends ten and closes.
class CutShortServer {
public:
    CutShortServer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 4);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                while (got.find("\r\n\r\n") == std::string::npos) {
                    auto n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                // A chunk promised and never sent in full.
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Disposition: attachment; filename=\"cut.pdf\"\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n186a0\r\n0123456789";
                (void)!write(c, reply.data(), reply.size());
                close(c);
            }
        });
    }
    ~CutShortServer() {
        m_thread.request_stop();
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::jthread m_thread;
};

std::string query_of(const testkit::HttpRequest& r) {
    char* decoded = g_uri_unescape_string(r.query.c_str(), nullptr);
    std::string out = decoded ? decoded : "";
    g_free(decoded);
    return out;
}

std::vector<std::string> queries(const testkit::HttpServer& server, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(path)) out.push_back(query_of(r));
    return out;
}

} // namespace

// Clicks on served attachments: the file lands in the download folder under a free name, the
// page hears "started" and then whether it was saved, and the user gets the page's toast while
// the main window has the focus, else a desktop notification.
TEST(AppAgenda, DownloadsLandAndAreTold) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    Program p;
    ASSERT_TRUE(p.session.up());
    testkit::ScopedEnv bus_env(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", p.session.address()}});
    testkit::FakeNotifications notifications;
    CutShortServer cut;
    auto downloads = p.dir / "home/Downloads";
    std::filesystem::create_directories(p.dir / "config");
    testkit::write_file(p.dir / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    testkit::HttpServer server(testkit::service_https_options(g_namespace));
    server.serve("/desktop/welcome/", R"(<!doctype html><title>downloads</title>
<a id="a" href="/files/a.pdf">a</a> <a id="b" href="/files/b.pdf">b</a>
<a id="cut" href="http://127.0.0.1:)" + std::to_string(cut.port()) + R"(/cut.pdf">cut</a>
<script>
window.showToast = function (message, kind) { fetch("/toast?" + encodeURIComponent(message + "|" + kind)); };
window.addEventListener("load", async function () {
  // One report after the other, so the server hears them in the order the page did.
  let told = Promise.resolve();
  await window.__QUELTO_IPC__.listen("quelto://download", function (e) {
    const query = "/event?" + encodeURIComponent(JSON.stringify(e.payload));
    told = told.then(function () { return fetch(query); }).catch(function () {});
  });
  for (let round = 0; ; ) {
    // A download that starts as a navigation may cut short a fetch in flight: ask again.
    let id = "";
    try { id = await (await fetch("/next?round=" + round, { cache: "no-store" })).text(); } catch (e) {}
    if (id) { round++; document.getElementById(id).click(); }
    else await new Promise(function (r) { setTimeout(r, 100); });
  }
});
</script>)");
    server.serve("/toast", "ok", "text/plain");
    server.serve("/event", "ok", "text/plain");
    std::atomic<int> served_a{0};
    server.handle("/files/a.pdf", [&](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.content_type = "application/octet-stream";
        r.body = "A-bytes-" + std::to_string(++served_a);
        return r;
    });
    server.handle("/files/b.pdf", [](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.content_type = "application/pdf"; // a type the view could show: the attachment wins
        r.headers["Content-Disposition"] = "attachment; filename=\"b.pdf\"";
        r.body = "B-bytes";
        return r;
    });
    std::mutex m;
    std::vector<std::string> clicks;
    std::size_t released = 0;
    server.handle("/next", [&](const testkit::HttpRequest& req) {
        testkit::HttpResponse r;
        r.content_type = "text/plain";
        std::lock_guard lock(m);
        if (req.query == "round=" + std::to_string(released) && released < clicks.size()) r.body = clicks[released++];
        return r;
    });
    auto click = [&](std::string id) {
        std::lock_guard lock(m);
        clicks.push_back(std::move(id));
    };

    p.start({});
    ASSERT_TRUE(server.wait_for("/next", 60s)) << p.child->err();
    // The main window has the focus once the window manager made it the active window.
    auto pid = std::to_string(p.child->pid());
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::run({"xdotool", "getactivewindow", "getwindowpid"}).out == pid + "\n"; }, 30s));

    click("a");
    ASSERT_TRUE(server.wait_for("/toast", 60s)) << p.log();
    EXPECT_EQ(queries(server, "/toast")[0], "Downloaded: a.pdf|success");
    EXPECT_EQ(testkit::read_file(downloads / "a.pdf"), "A-bytes-1");
    // What the page reported so far, for a failed wait.
    auto heard = [&] {
        std::string text = "\nthe page reported:";
        for (const auto& q : queries(server, "/event")) text += " " + q;
        return text + "\n" + p.log();
    };
    ASSERT_TRUE(server.wait_for("/event", 30s, 2)) << heard();
    EXPECT_EQ(queries(server, "/event"),
              (std::vector<std::string>{R"({"state":"started"})", R"({"state":"finished","saved":true})"}));
    auto log = p.log();
    EXPECT_NE(log.find("[download] " + std::string(SERVICE_HOST) + " -> " + (downloads / "a.pdf").string()),
              std::string::npos) << log;
    EXPECT_NE(log.find("[download] finished, saved: true (reported true)"), std::string::npos) << log;

    click("a"); // the same name again: a free name beside it
    ASSERT_TRUE(server.wait_for("/toast", 60s, 2)) << p.log();
    EXPECT_EQ(queries(server, "/toast")[1], "Downloaded: a (1).pdf|success");
    EXPECT_EQ(testkit::read_file(downloads / "a (1).pdf"), "A-bytes-2");
    EXPECT_EQ(testkit::read_file(downloads / "a.pdf"), "A-bytes-1");

    click("cut");
    ASSERT_TRUE(server.wait_for("/toast", 60s, 3)) << p.log();
    EXPECT_EQ(queries(server, "/toast")[2], "Download failed: cut.pdf|error");
    ASSERT_TRUE(server.wait_for("/event", 30s, 6)) << heard();
    EXPECT_EQ(queries(server, "/event")[5], R"({"state":"finished","saved":false})");
    EXPECT_TRUE(notifications.calls().empty());

    // Another window takes the focus: a desktop notification instead of the toast.
    auto other = testkit::Child::spawn({"xmessage", "another window"});
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::run({"xdotool", "getactivewindow", "getwindowpid"}).out != pid + "\n"; }, 30s));
    click("b");
    ASSERT_TRUE(notifications.wait_for_calls(1, 60s)) << p.log();
    EXPECT_EQ(notifications.calls()[0].summary, "Downloaded");
    EXPECT_EQ(notifications.calls()[0].body, "b.pdf");
    EXPECT_EQ(testkit::read_file(downloads / "b.pdf"), "B-bytes");
    EXPECT_EQ(server.requests_to("/toast").size(), 3u);
    other->kill(SIGTERM);
    p.stop();
    EXPECT_EQ(notifications.calls().size(), 1u);
}

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
