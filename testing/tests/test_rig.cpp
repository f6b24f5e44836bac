// The rig of scripts/test: the running one answers, and a fresh one comes up and goes down
// leaving no process behind.
#include "testing/http_server.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string section_of(const std::string& listing, const std::string& description) {
    // pactl list prints one block per device, separated by a blank line.
    size_t at = listing.find("Description: " + description);
    if (at == std::string::npos) return {};
    size_t start = listing.rfind("\n\n", at);
    size_t end = listing.find("\n\n", at);
    return listing.substr(start == std::string::npos ? 0 : start, end == std::string::npos ? std::string::npos : end - start);
}

bool have(const char* program) { return testkit::run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// Processes whose environment names this rig folder.
std::vector<std::string> processes_of(const std::string& rig_dir) {
    std::vector<std::string> found;
    std::string marker = "QUELTO_RIG_DIR=" + rig_dir;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = testkit::read_file(entry.path() / "environ");
        for (size_t pos = 0, nul; (nul = env.find('\0', pos)) != std::string::npos; pos = nul + 1)
            if (env.compare(pos, nul - pos, marker) == 0) {
                found.push_back(pid + " " + testkit::read_file(entry.path() / "comm"));
                break;
            }
    }
    return found;
}

} // namespace

TEST(Rig, DisplayHasAWindowManager) {
    QUELTO_REQUIRE_DISPLAY();
    auto info = testkit::run({"xdpyinfo"});
    EXPECT_TRUE(contains(info.out, "dimensions:    1920x1080 pixels")) << info.out.substr(0, 2000);
    auto check = testkit::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    std::smatch id;
    ASSERT_TRUE(std::regex_search(check.out, id, std::regex("window id # (0x[0-9a-f]+)"))) << check.out;
    auto name = testkit::run({"xprop", "-id", id[1], "_NET_WM_NAME"});
    EXPECT_TRUE(contains(name.out, "\"Openbox\"")) << name.out;
}

TEST(Rig, SessionAndAccessibilityBuses) {
    QUELTO_REQUIRE_SESSION_BUS();
    auto address = testkit::run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                 "--method", "org.a11y.Bus.GetAddress"});
    ASSERT_EQ(address.status, 0) << address.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(address.out, m, std::regex("\\('([^']+)',\\)"))) << address.out;
    auto id = testkit::run({"gdbus", "call", "--address", m[1], "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"});
    EXPECT_EQ(id.status, 0) << id.err;
}

TEST(Rig, PulseAudioHasTheTestDevices) {
    QUELTO_REQUIRE_PULSE();
    auto sources = testkit::run({"pactl", "list", "sources"});
    std::string mic = section_of(sources.out, "TestMic");
    ASSERT_FALSE(mic.empty()) << sources.out;
    EXPECT_TRUE(contains(mic, "Monitor of Sink: n/a")) << mic; // a real source, not a monitor
    auto sinks = testkit::run({"pactl", "list", "sinks"});
    EXPECT_FALSE(section_of(sinks.out, "TestSpeaker").empty());
    EXPECT_FALSE(section_of(sinks.out, "MicFeed").empty());
    auto info = testkit::run({"pactl", "info"});
    EXPECT_TRUE(contains(info.out, "Default Sink: spk")) << info.out;
    EXPECT_TRUE(contains(info.out, "Default Source: mic")) << info.out;
}

TEST(Rig, FreshRigComesUpAndGoesDown) {
    for (const char* program : {"Xvfb", "openbox", "dbus-daemon", "pulseaudio", "pactl", "xdpyinfo", "gdbus"})
        if (!have(program)) GTEST_SKIP() << program << " is not installed";
    std::string script = std::string(QUELTO_SOURCE_DIR) + "/scripts/rig.sh";
    auto child = testkit::Child::spawn(
        {"bash", "-c",
         "set -e; source \"$0\"; rig_up 1 >/dev/null; echo \"dir=$RIG_DIR\"; echo \"pids=${RIG_PIDS[*]}\";"
         "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && echo wm;"
         "a11y=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
         "--method org.a11y.Bus.GetAddress | sed -n \"s/^('\\(.*\\)',)$/\\1/p\");"
         // Activates the accessibility registry, which is not the rig's child (slow to start on
         // a loaded machine: gdbus's own deadline is 25 s).
         "gdbus call --timeout 120 --address \"$a11y\" --dest org.a11y.atspi.Registry "
         "--object-path /org/a11y/atspi/registry --method org.freedesktop.DBus.Peer.Ping >/dev/null && echo a11y;"
         "pactl list sources | grep -q 'Description: TestMic' && echo mic;"
         "rig_down; echo down",
         script},
        {{"QUELTO_KEEP_RIG", std::nullopt}});
    ASSERT_TRUE(child);
    // A whole desktop up and down is some 60 short processes: over a minute on a loaded machine.
    ASSERT_TRUE(child->wait(300s)) << child->out() << child->err();
    std::string out = child->out();
    EXPECT_TRUE(contains(out, "\nwm\na11y\nmic\ndown\n")) << out << child->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("dir=(\\S+)"))) << out;
    std::string dir = m[1];
    EXPECT_FALSE(std::filesystem::exists(dir));
    ASSERT_TRUE(std::regex_search(out, m, std::regex("pids=([0-9 ]+)"))) << out;
    std::istringstream pids(m[1].str());
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still runs";
    EXPECT_GE(count, 5); // bus, Xvfb, window manager, accessibility bus, sound server
    // Bus-activated helpers (the accessibility registry, …) went too.
    EXPECT_TRUE(testkit::wait_until([&] { return processes_of(dir).empty(); }, 30s))
        << testing::PrintToString(processes_of(dir));
}

// A rig whose shell is killed (it never runs rig_down) still goes down: its watcher stops the
// desktop, the seats and what the buses started, and removes the folder.
TEST(Rig, KilledRigShellTakesItsRigAlong) {
    for (const char* program : {"Xvfb", "openbox", "dbus-daemon", "pulseaudio", "pactl", "xdpyinfo", "gdbus", "tail"})
        if (!have(program)) GTEST_SKIP() << program << " is not installed";
    testkit::TempDir tmp;
    auto rig = testkit::Child::spawn(
        {"bash", "-c",
         "set -e; source \"$0\"; rig_up 1 >/dev/null; echo \"dir=$RIG_DIR\";"
         // Activates the accessibility registry, which is not the rig's child.
         "a11y=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
         "--method org.a11y.Bus.GetAddress | sed -n \"s/^('\\(.*\\)',)$/\\1/p\");"
         "gdbus call --timeout 120 --address \"$a11y\" --dest org.a11y.atspi.Registry "
         "--object-path /org/a11y/atspi/registry --method org.freedesktop.DBus.Peer.Ping >/dev/null && echo a11y;"
         "mkfifo \"$1/hold\"; read -r _ <>\"$1/hold\"",
         std::string(QUELTO_SOURCE_DIR) + "/scripts/rig.sh", tmp.path().string()},
        {{"QUELTO_KEEP_RIG", std::nullopt}});
    ASSERT_TRUE(rig);
    ASSERT_TRUE(testkit::wait_until([&] { return contains(rig->out(), "\na11y\n") || rig->wait(0ms); }, 300s))
        << rig->out() << rig->err();
    const std::string out = rig->out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("dir=(\\S+)"))) << out << rig->err();
    const std::string dir = m[1];
    ASSERT_GE(processes_of(dir).size(), 10u); // two desktops, their keeper and the watcher

    rig->kill(SIGKILL);
    ASSERT_EQ(rig->wait(30s), -SIGKILL);
    // (Every process the rig started, or its buses did, carries the rig's folder.)
    EXPECT_TRUE(testkit::wait_until([&] { return processes_of(dir).empty() && !std::filesystem::exists(dir); }, 120s))
        << testing::PrintToString(processes_of(dir));
}

// The seats' launcher: a test handed a seat by ctest runs on that seat's desktop, with its own
// display, window manager, session and accessibility bus and sound server; one run without
// ctest's hand-out waits for a seat no other such test holds. The seats go with the rig.
TEST(Seat, ATestRunsOnADesktopOfItsOwn) {
    for (const char* program : {"Xvfb", "openbox", "dbus-daemon", "pulseaudio", "pactl", "xprop", "flock"})
        if (!have(program)) GTEST_SKIP() << program << " is not installed";
    testkit::TempDir tmp;
    const std::string launcher = std::string(QUELTO_SOURCE_DIR) + "/testing/seat";
    // The rig stays up until the file "down" exists.
    auto rig = testkit::Child::spawn(
        {"bash", "-c",
         "set -e; source \"$0\"; rig_up 2 >/dev/null; echo \"dir=$RIG_DIR display=$DISPLAY\";"
         "while [ ! -e \"$1/down\" ]; do sleep 0.05; done; rig_down; echo down",
         std::string(QUELTO_SOURCE_DIR) + "/scripts/rig.sh", tmp.path().string()},
        {{"QUELTO_KEEP_RIG", std::nullopt}});
    ASSERT_TRUE(rig);
    std::smatch m;
    ASSERT_TRUE(testkit::wait_until([&] { return contains(rig->out(), "\n") || rig->wait(0ms); }, 120s));
    const std::string up = rig->out();
    ASSERT_TRUE(std::regex_search(up, m, std::regex("dir=(\\S+) display=(\\S+)"))) << up << rig->err();
    const std::string dir = m[1], rig_display = m[2];
    const testkit::EnvChanges on_rig{{"QUELTO_RIG_DIR", dir}};

    const std::string probe =
        "echo \"display=$DISPLAY\"; echo \"bus=$DBUS_SESSION_BUS_ADDRESS\";"
        "pactl info | grep -q 'Server String: .*'\"$XDG_RUNTIME_DIR\" && echo own-sound;"
        "pactl info | grep -q '^Default Source: mic$' && echo mic;"
        "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && echo wm;"
        "xprop -root AT_SPI_BUS | grep -q \"$XDG_RUNTIME_DIR\" && echo own-a11y;"
        "exit 7";
    std::set<std::string> displays, buses;
    for (const char* seat : {"id:0,slots:1", "id:1,slots:1"}) {
        SCOPED_TRACE(seat);
        auto test = testkit::Child::spawn({launcher, "bash", "-c", probe},
                                          {{"QUELTO_RIG_DIR", dir},
                                           {"CTEST_RESOURCE_GROUP_COUNT", "1"},
                                           {"CTEST_RESOURCE_GROUP_0", "seat"},
                                           {"CTEST_RESOURCE_GROUP_0_SEAT", seat}});
        ASSERT_TRUE(test);
        ASSERT_EQ(test->wait(60s), 7) << test->out() << test->err();
        const std::string out = test->out();
        EXPECT_TRUE(contains(out, "\nown-sound\nmic\nwm\nown-a11y\n")) << out << test->err();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("display=(\\S+)\nbus=(\\S+)"))) << out;
        displays.insert(m[1]);
        buses.insert(m[2]);
    }
    EXPECT_EQ(displays.size(), 2u);
    EXPECT_EQ(buses.size(), 2u);
    EXPECT_FALSE(displays.contains(rig_display));

    // Without ctest's hand-out: two tests hold both seats, and a third waits for one of them.
    const std::string hold = "echo \"display=$DISPLAY\"; while [ ! -e \"$0\" ]; do sleep 0.05; done";
    std::vector<std::unique_ptr<testkit::Child>> holders;
    for (const char* name : {"a", "b", "c"}) {
        holders.push_back(testkit::Child::spawn({launcher, "sh", "-c", hold, (tmp / name).string()}, on_rig));
        ASSERT_TRUE(holders.back());
    }
    auto seated = [&](std::size_t i) { return contains(holders[i]->out(), "display="); };
    ASSERT_TRUE(testkit::wait_until([&] { return int(seated(0)) + int(seated(1)) + int(seated(2)) >= 2; }, 60s));
    const std::size_t waiting = seated(0) ? (seated(1) ? 2 : 1) : 0;
    EXPECT_FALSE(seated(waiting));
    const std::size_t first = waiting == 0 ? 1 : 0;
    testkit::write_file(tmp / (waiting == 0 ? "b" : "a"), "");
    EXPECT_EQ(holders[first]->wait(60s), 0);
    ASSERT_TRUE(testkit::wait_until([&] { return seated(waiting); }, 60s)) << holders[waiting]->err();
    EXPECT_EQ(holders[waiting]->out(), holders[first]->out()); // the seat the first one left
    for (const char* name : {"a", "b", "c"}) testkit::write_file(tmp / name, "");
    for (auto& holder : holders) EXPECT_EQ(holder->wait(60s), 0);

    testkit::write_file(tmp / "down", "");
    ASSERT_TRUE(rig->wait(90s)) << rig->err();
    EXPECT_TRUE(contains(rig->out(), "\ndown\n")) << rig->out() << rig->err();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(testkit::wait_until([&] { return processes_of(dir).empty(); }, 30s))
        << testing::PrintToString(processes_of(dir));
}

// What the buses can start on demand: the rig's own services only.
std::set<std::string> activatable_names(const std::string& address) {
    auto listed = testkit::run({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.ListActivatableNames"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> names;
    const std::regex quoted("'([^']+)'");
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), quoted), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The tests see nothing of the machine's own desktop: its installed applications, the D-Bus
// services it could start (a notification daemon, a portal), its locale.
TEST(Rig, TheMachinesDesktopStaysOutside) {
    QUELTO_REQUIRE_SESSION_BUS();
    const std::set<std::string> only_the_rigs{"org.freedesktop.DBus", "ca.desrt.dconf", "org.a11y.Bus"};
    EXPECT_EQ(activatable_names(std::getenv("DBUS_SESSION_BUS_ADDRESS")), only_the_rigs);
    testkit::TempDir tmp;
    testkit::SessionBus own(tmp / "run/bus");
    ASSERT_TRUE(own.up());
    EXPECT_EQ(activatable_names(own.address()), only_the_rigs);

    for (const char* folder : {"/usr/share/applications", "/usr/local/share/applications"}) {
        std::error_code error;
        EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, error))
            << folder << " shows the machine's applications: run the tests through scripts/test";
    }
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
    EXPECT_EQ(std::getenv("LC_ALL"), nullptr);
}

// Another process holds the lock: a taker waits until it lets go, or gives up at its deadline.
TEST(MachineLock, WaitsForAnotherProcessToLetGo) {
    if (!have("flock")) GTEST_SKIP() << "no flock(1)";
    testkit::TempDir dir;
    std::string name = "rig-test-" + std::to_string(getpid());
    auto file = testkit::MachineLock::file_for(name);
    auto stop = dir / "stop";
    auto holder = testkit::Child::spawn(
        {"flock", file.string(), "sh", "-c", "echo held; while [ ! -e '" + stop.string() + "' ]; do sleep 0.05; done"});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(testkit::wait_until([&] { return contains(holder->out(), "held"); }, 30s)) << holder->err();

    EXPECT_THROW(testkit::MachineLock(name, 100ms), std::runtime_error);

    std::optional<std::chrono::steady_clock::time_point> taken;
    std::thread taker([&] {
        testkit::MachineLock lock(name, 60s);
        taken = std::chrono::steady_clock::now();
    });
    auto released = std::chrono::steady_clock::now();
    testkit::write_file(stop, "");
    taker.join();
    EXPECT_EQ(holder->wait(30s), 0);
    ASSERT_TRUE(taken);
    EXPECT_GE(*taken, released);
    std::filesystem::remove(file);
}

// A fixed port held by a process that does not take the lock (an older suite): the server
// waits until it is free.
TEST(HttpServer, AFixedPortHeldWithoutTheLockIsWaitedFor) {
    constexpr int port = 981; // a well-known port no test of the rig serves on
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    {
        testkit::MachineLock lock("port-" + std::to_string(port), 60s);
        if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(holder, 1) != 0) {
            close(holder);
            GTEST_SKIP() << "cannot hold port " << port << ": " << std::strerror(errno);
        }
    }
    std::optional<int> served_port;
    std::optional<std::chrono::steady_clock::time_point> listening;
    std::string failure;
    std::atomic<pid_t> starter_tid{0};
    std::thread starter([&] {
        starter_tid = gettid();
        try {
            testkit::HttpServer::Options options;
            options.port = port;
            options.port_wait = 60s;
            testkit::HttpServer server(options);
            listening = std::chrono::steady_clock::now();
            served_port = server.port();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Once the starter sleeps inside the constructor, the server is trying the busy port.
    EXPECT_TRUE(testkit::wait_until([&] { return starter_tid != 0 && testkit::thread_sleeps(starter_tid); }, 30s));
    auto released = std::chrono::steady_clock::now();
    close(holder);
    starter.join();
    ASSERT_TRUE(served_port) << failure;
    EXPECT_EQ(*served_port, port);
    EXPECT_GE(*listening, released);
}
