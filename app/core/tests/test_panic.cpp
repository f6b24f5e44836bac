#include "log/log.h"
#include "core/panic_log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace quelto;
using namespace std::chrono;

namespace {

const char* record_head = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d )"
                          R"(quelto-desktop v0\.7\.5 \[)";

// Runs `body` in a death-test child whose log folder is in `dir`, after installing the hook.
void panic_in_child(const testkit::TempDir& dir, const std::function<void()>& body, const char* stderr_pattern) {
    // "fast" forks without re-running the test, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
            install_panic_hook();
            body();
        },
        stderr_pattern);
}

std::string panic_log(const testkit::TempDir& dir) { return testkit::read_file(dir / "state/quelto/panic.log"); }

} // namespace

TEST(PanicLog, NamedThread) {
    testkit::TempDir dir;
    panic_in_child(
        dir,
        [] {
            std::thread([] {
                qlog::set_thread_name("quelto-detect");
                qlog::panic("detection state lost");
            }).join();
        },
        "thread 'quelto-detect' panicked at .*test_panic.cpp:[0-9]+:[0-9]+:\ndetection state lost");
    std::string log = panic_log(dir);
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("^") + record_head +
                                                  R"(quelto-detect\] panicked at \S*test_panic\.cpp:\d+:\d+:\n)"
                                                  R"(detection state lost\n)")))
        << log;
    EXPECT_TRUE(log.ends_with("\n\n"));
    // The backtrace names the code that panicked.
    EXPECT_NE(log.find("PanicLog_NamedThread_Test::TestBody"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n +0: \S)"))) << log;
}

TEST(PanicLog, UnnamedThread) {
    testkit::TempDir dir;
    panic_in_child(dir, [] { std::thread([] { qlog::panic("worker broke"); }).join(); },
                   "thread '\\?' panicked at");
    std::string log = panic_log(dir);
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("^") + record_head + R"(\?\] panicked at .*:\nworker broke\n)")))
        << log;
}

TEST(PanicLog, MainThreadWithoutMessage) {
    testkit::TempDir dir;
    panic_in_child(dir, [] { qlog::panic(""); }, "thread 'main' panicked at");
    std::string log = panic_log(dir);
    // Without a text the location ends the line.
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("^") + record_head + R"(main\] panicked at \S*test_panic\.cpp:\d+:\d+\n +0: )")))
        << log;
}

TEST(PanicLog, RecordsAreAppended) {
    testkit::TempDir dir;
    panic_in_child(dir, [] { qlog::panic("first"); }, "first");
    panic_in_child(dir, [] { qlog::panic("second"); }, "second");
    std::string log = panic_log(dir);
    auto first = log.find("first\n"), second = log.find("second\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(log.substr(0, second).rfind("\n\n"), std::string::npos);
}

TEST(PanicLog, UnwritableFolderStillReportsOnStderr) {
    testkit::TempDir dir;
    testkit::write_file(dir / "state", "not a folder");
    panic_in_child(dir, [] { qlog::panic("no folder"); }, "thread 'main' panicked at .*\nno folder");
}

struct TimeCase {
    long long ns;
    const char* fraction;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.ns << " ns"; }

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, FractionOnlyWhenNeeded) {
    testkit::ScopedEnv env(testkit::EnvChanges{{"TZ", "UTC"}});
    tzset();
    auto t = sys_days{2026y / 12 / 16} + hours{22} + minutes{5} + seconds{9} + nanoseconds{GetParam().ns};
    EXPECT_EQ(rfc3339_local(time_point_cast<system_clock::duration>(t)),
              std::string("2026-12-16T22:05:09") + GetParam().fraction + "+00:00");
}

INSTANTIATE_TEST_SUITE_P(PanicLog, Rfc3339,
                         ::testing::Values(TimeCase{0, ""}, TimeCase{123'000'000, ".123"},
                                           TimeCase{100'000'000, ".100"}, TimeCase{123'456'000, ".123456"},
                                           TimeCase{1'000, ".000001"}, TimeCase{123'456'789, ".123456789"},
                                           TimeCase{1, ".000000001"}));

TEST(PanicLog, LocalOffsetIsNumeric) {
    auto t = time_point_cast<system_clock::duration>(sys_days{2026y / 1 / 15} + hours{12});
    {
        testkit::ScopedEnv env(testkit::EnvChanges{{"TZ", "IST-5:30"}});
        tzset();
        EXPECT_EQ(rfc3339_local(t), "2026-01-15T17:30:00+05:30");
    }
    {
        testkit::ScopedEnv env(testkit::EnvChanges{{"TZ", "EST+5"}});
        tzset();
        EXPECT_EQ(rfc3339_local(t), "2026-01-15T07:00:00-05:00");
    }
    tzset();
}
