// Runs the real quelto-desktop executable as a child process.
#include "core/logging.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/x11.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
const std::string probe_flag = "--quelto-permission-status";

// Private folders for one run of the program.
struct Folders {
    testkit::TempDir dir;
    testkit::EnvChanges env() const {
        auto env = testkit::program_folders(dir.path());
        env.merge(testkit::EnvChanges{{"QUELTO_LOG", std::nullopt}, {"GDK_BACKEND", std::nullopt}, {"QUELTO_WAYLAND", std::nullopt}});
        return env;
    }
    std::map<std::string, std::string> run_env() const { return testkit::run_env(env()); }
    std::filesystem::path log_file() const {
        return dir / "state/quelto" / quelto::log_file_name(floor<days>(system_clock::now()));
    }
    std::string log() const { return testkit::read_file(log_file()); }
};

struct ProbeArgs {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const ProbeArgs& c, std::ostream* os) { *os << c.name; }

} // namespace

class Probe : public ::testing::TestWithParam<ProbeArgs> {};

TEST_P(Probe, PrintsThreeWordsAndTouchesNothing) {
    Folders folders;
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto result = testkit::run(argv, folders.run_env());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "granted granted granted\n");
    EXPECT_EQ(result.out.size(), 24u);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(folders.dir.path())); // no log folder, no panic log
}

INSTANTIATE_TEST_SUITE_P(Process, Probe,
                         ::testing::Values(ProbeArgs{"flag_alone", {probe_flag}},
                                           ProbeArgs{"after_a_link", {"quelto://auth?code=1", probe_flag}},
                                           ProbeArgs{"before_others", {probe_flag, "--other", "x"}},
                                           ProbeArgs{"twice", {"a", probe_flag, probe_flag}}),
                         [](const auto& info) { return std::string(info.param.name); });

class NearMiss : public ::testing::TestWithParam<const char*> {};

// Not the flag: the program starts normally (logs, then finds no display here).
TEST_P(NearMiss, StartsTheProgram) {
    Folders folders;
    auto env = folders.run_env();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    auto result = testkit::run({exe, GetParam()}, env);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(folders.log().find("Quelto started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Process, NearMiss,
                         ::testing::Values("--quelto-permission-status=granted", "--QUELTO-PERMISSION-STATUS",
                                           "-quelto-permission-status", "--quelto-permission-statu",
                                           " --quelto-permission-status", "--quelto-permission-status "));

TEST(Process, ProbeWithClosedStdoutFails) {
    auto result = testkit::run({"sh", "-c", "exec \"$0\" --quelto-permission-status >&-", exe});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "failed printing to stdout: Bad file descriptor\n");
}

namespace {

// Starts the program under the rig's display and waits for its window.
std::unique_ptr<testkit::Child> start_with_window(const Folders& folders, testkit::EnvChanges env) {
    auto child = testkit::Child::spawn({exe}, env);
    if (!child) return nullptr;
    bool shown = testkit::wait_until([&] { return !testkit::X11{}.visible_window_of(child->pid()).empty(); }, 30s);
    EXPECT_TRUE(shown) << "no window; stderr: " << child->err();
    (void)folders;
    return child;
}

} // namespace

TEST(Process, NormalRunWritesOnlyTheLogFile) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_SESSION_BUS();
    Folders folders;
    auto env = folders.env();
    env["WAYLAND_DISPLAY"] = std::nullopt;
    auto child = start_with_window(folders, env);
    ASSERT_TRUE(child);
    child->kill(SIGTERM);
    ASSERT_TRUE(child->wait(30s));
    EXPECT_EQ(child->out(), "");
    EXPECT_EQ(child->err(), "");

    std::string name = folders.log_file().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(quelto\.\d{4}-\d\d-\d\d\.log)"))) << name;
    std::string log = folders.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO )"
                                                  R"(quelto_desktop::logging: Quelto started version=0\.7\.5 )"
                                                  R"(os=linux arch=x86_64\n)")))
        << log;
    EXPECT_EQ(log.find("Wayland session"), std::string::npos);
    // Nothing but the log folder was written by the start.
    EXPECT_FALSE(std::filesystem::exists(folders.dir / "state/quelto/panic.log"));
}

TEST(Process, WaylandSessionGoesThroughXWayland) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_SESSION_BUS();
    Folders folders;
    auto env = folders.env();
    // No compositor answers this name: the window can only appear because X11 was forced.
    env["WAYLAND_DISPLAY"] = "quelto-test-no-compositor";
    auto child = start_with_window(folders, env);
    ASSERT_TRUE(child);
    child->kill(SIGTERM);
    ASSERT_TRUE(child->wait(30s));
    EXPECT_EQ(child->err(), "");
    std::string log = folders.log();
    auto rest = log.substr(log.find('\n') + 1);
    auto second_line = rest.substr(0, rest.find('\n') + 1);
    EXPECT_NE(second_line.find("  INFO quelto_desktop: Wayland session: the window opens through XWayland, paced "
                               "at the screen's refresh (QUELTO_WAYLAND=1 to keep Wayland)\n"),
              std::string::npos)
        << log;
}
