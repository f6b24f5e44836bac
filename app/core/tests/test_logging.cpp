/*
 * Checks log start-up through the real output file, and the filter and the rolling files on their
 * own. Tests that start logging use a fixture that points the state and home folders into a
 * temporary directory, then read back what was written. Rotation tests hand the rolling file a
 * clock function, so midnight passes when a variable changes. The filter and the sinks are shared
 * by the whole process, so a test that sets them has to undo that before the next one runs.
 */
#include "log/log.h"
#include "core/logging.h"
#include "core/names.h"
#include "testing/rig.h"
#include "core/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace quelto;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// A final newline adds no empty entry: "a\nb\n" gives two lines. The line counts in the tests rely
// on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string today_file() { return log_file_name(floor<days>(system_clock::now())); }

// Everything a log run needs: private XDG folders and a sink removed afterwards.
struct LogRun {
    // The initializer of env reads dir, so dir has to be declared first. The destructor's body
    // runs before either member is destroyed, so the sink is removed while the folder and the
    // environment are still in place.
    testkit::TempDir dir;
    testkit::ScopedEnv env;
    int sink = 0;

    explicit LogRun(const testkit::EnvChanges& extra = {})
        : env([&] {
              // The filter variable is cleared because a value inherited from the shell that runs
              // the tests would change which lines appear.
              testkit::EnvChanges changes = {{"XDG_STATE_HOME", (dir / "state").string()},
                                             {"HOME", (dir / "home").string()},
                                             {env_log_filter, std::nullopt}};
              // Applied last, so a test can override the defaults above.
              for (const auto& [k, v] : extra) changes[k] = v;
              return changes;
          }()) {}
    ~LogRun() {
        // Zero means that no sink was started, so there is nothing to remove.
        if (sink) qlog::remove_sink(sink);
        qlog::set_filter("");
    }
    std::filesystem::path log_folder() const { return dir / "state/quelto"; }
    std::vector<std::string> lines() const { return lines_of(testkit::read_file(log_folder() / today_file())); }
};

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

void make_log_file(const std::filesystem::path& dir, const std::string& name) {
    testkit::write_file(dir / name, name + "\n");
    // Distinct creation times, in this order.
    std::this_thread::sleep_for(15ms);
}

// Retention orders files by creation time, which some file systems do not report.
bool creation_time_known(const std::filesystem::path& dir) {
    testkit::write_file(dir / "probe", "");
    struct statx st{};
    // statx can succeed without filling in the creation time, so the returned mask has to be
    // checked as well as the result.
    bool known = statx(AT_FDCWD, (dir / "probe").c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
    std::filesystem::remove(dir / "probe");
    return known;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper
// function the test itself would carry on.
#define REQUIRE_CREATION_TIME(dir)                                                                \
    if (!creation_time_known(dir)) GTEST_SKIP() << "the file system of " << (dir) << " reports no creation time"

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::ranges::sort(names);
    return names;
}

} // namespace

TEST(Logging, FileNameIsTheUtcDate) {
    EXPECT_EQ(log_file_name(sys_days{2026y / 1 / 31}), "quelto.2026-01-31.log");
    // A year below 1000 is padded to four digits, which keeps names the same length and in date
    // order.
    EXPECT_EQ(log_file_name(sys_days{999y / 12 / 5}), "quelto.0999-12-05.log");
}

TEST(Logging, FirstLineInTodaysFile) {
    LogRun run;
    run.sink = start_logging(false);
    ASSERT_NE(run.sink, 0);
    EXPECT_EQ(names_in(run.log_folder()), std::vector<std::string>{today_file()});
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The level is right-aligned in five characters, hence two spaces before INFO and one before
    // ERROR in the tests below. Version and architecture are literal text, so this expectation
    // changes with a new version or another processor.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO )"
                                                      R"(quelto_desktop::logging: Quelto started )"
                                                      R"(version=0\.7\.5 os=linux arch=x86_64)")))
        << lines[0];
}

TEST(Logging, LinesFollowTheFilterAndKeepFields) {
    LogRun run;
    run.sink = start_logging(false);
    // The default filter drops this line and the next. The start line and the two calls after them
    // make up the three expected lines.
    qlog::debug("audio_actual::mic", "hidden");
    qlog::info("shell::window", "hidden too");
    qlog::warn("audio_actual::mic", "mic_queue_overflow", {{"dropped", 3}, {"device", "Test Mic \"A\""}, {"ok", true}});
    qlog::error("quelto_desktop::state", "two\nlines");
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Fields keep the order of the call. Strings are quoted with inner quotes escaped, while
    // numbers and booleans stay bare.
    EXPECT_TRUE(lines[1].ends_with(R"(  WARN audio_actual::mic: mic_queue_overflow dropped=3 device="Test Mic \"A\"" ok=true)"))
        << lines[1];
    // The line break in the message is written as a backslash and an n, so one record remains one
    // line in the file.
    EXPECT_TRUE(lines[2].ends_with(R"( ERROR quelto_desktop::state: two\nlines)")) << lines[2];
}

TEST(Logging, NoFolderMeansNoFileAndNoMessage) {
    LogRun run;
    // A plain file in this place makes it impossible to create the log folder below it. Start-up
    // must then return 0 and stay silent.
    testkit::write_file(run.dir / "state", "a file where the state folder should be");
    testing::internal::CaptureStderr();
    run.sink = start_logging(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.sink, 0);
}

struct FilterCase {
    std::optional<std::string> value;
    qlog::Level level;
    const char* target;
    bool shown;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. It prints an unset value differently from an empty one, which the cases treat as
// different.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << (c.value ? '"' + *c.value + '"' : std::string("unset")) << ' ' << qlog::level_name(c.level) << ' ' << c.target;
}

class EnvFilter : public ::testing::TestWithParam<FilterCase> {};

// Asks the filter directly, without a sink or a file, so a case costs no disk access. The reset at
// the end keeps one case from deciding the next.
TEST_P(EnvFilter, Decides) {
    const auto& c = GetParam();
    testkit::ScopedEnv env({{env_log_filter, c.value}});
    apply_env_log_filter();
    EXPECT_EQ(qlog::enabled(c.level, c.target), c.shown);
    qlog::set_filter("");
}

// In "warn,audio_actual=debug" the entry for the target beats the general level: debug passes for
// audio_actual::mic, while info for quelto_desktop falls under warn. The two cases with
// "debug,audio=loud" belong together: debug is hidden, so the valid half was not kept, and info is
// shown, so the result is not errors only.
INSTANTIATE_TEST_SUITE_P(
    Logging, EnvFilter,
    ::testing::Values(
        // Unset: the default filter.
        FilterCase{std::nullopt, qlog::Level::info, "quelto_desktop", true},
        FilterCase{std::nullopt, qlog::Level::debug, "quelto_desktop", false},
        FilterCase{std::nullopt, qlog::Level::info, "webview::load", false},
        FilterCase{"debug", qlog::Level::debug, "detect::mic", true},
        FilterCase{"warn,audio_actual=debug", qlog::Level::debug, "audio_actual::mic", true},
        FilterCase{"warn,audio_actual=debug", qlog::Level::info, "quelto_desktop", false},
        // Set but empty: no directives, errors only; not the default.
        FilterCase{"", qlog::Level::info, "quelto_desktop", false},
        FilterCase{"", qlog::Level::error, "quelto_desktop", true},
        // A directive that does not parse: the default filter.
        FilterCase{"debug,audio=loud", qlog::Level::debug, "audio", false},
        FilterCase{"debug,audio=loud", qlog::Level::info, "audio", true},
        FilterCase{"de bug", qlog::Level::info, "quelto_desktop", true},
        FilterCase{"=info", qlog::Level::debug, "quelto_desktop", false},
        // Not UTF-8: the default filter.
        FilterCase{"debug,\xff", qlog::Level::debug, "quelto_desktop", false}));

struct WaylandCase {
    std::optional<std::string> wayland_display, display, gdk_backend, keep_wayland;
    bool forced;
};

void PrintTo(const WaylandCase& c, std::ostream* os) {
    auto show = [](const std::optional<std::string>& v) { return v ? '"' + *v + '"' : std::string("unset"); };
    *os << "WAYLAND_DISPLAY=" << show(c.wayland_display) << " DISPLAY=" << show(c.display)
        << " GDK_BACKEND=" << show(c.gdk_backend) << " QUELTO_WAYLAND=" << show(c.keep_wayland);
}

class WaylandLine : public ::testing::TestWithParam<WaylandCase> {};

TEST_P(WaylandLine, AppearsExactlyWhenX11IsForced) {
    const auto& c = GetParam();
    LogRun run({{"WAYLAND_DISPLAY", c.wayland_display},
                {"DISPLAY", c.display},
                {"GDK_BACKEND", c.gdk_backend},
                {env_keep_wayland, c.keep_wayland}});
    // The choice comes before logging starts because its result decides whether the second line is
    // written.
    bool forced = choose_display_backend();
    run.sink = start_logging(forced);
    EXPECT_EQ(forced, c.forced);
    const char* backend = std::getenv("GDK_BACKEND");
    if (c.forced) {
        EXPECT_STREQ(backend, "x11");
        // Tested only in this branch: the flag is never cleared, so an earlier forced case in the
        // same process leaves it true for the others.
        EXPECT_TRUE(x11_forced());
    } else {
        // The variable must be left exactly as it was, including the difference between unset and
        // empty.
        EXPECT_EQ(backend ? std::optional<std::string>(backend) : std::nullopt, c.gdk_backend);
    }
    auto lines = run.lines();
    // An assertion rather than an expectation, since the checks below index into the lines.
    ASSERT_EQ(lines.size(), c.forced ? 2u : 1u);
    EXPECT_NE(lines[0].find("Quelto started"), std::string::npos);
    if (c.forced) {
        EXPECT_TRUE(lines[1].ends_with("  INFO quelto_desktop: Wayland session: the window opens through XWayland, "
                                       "paced at the screen's refresh (QUELTO_WAYLAND=1 to keep Wayland)"))
            << lines[1];
    }
}

using testkit::unset;

// The values " 1" and "1 " show that the opt-out is compared without trimming. A back end chosen
// by the user wins even when it is already x11, so that row is not forced. The last four rows each
// lack one of the two display variables, either empty or unset.
INSTANTIATE_TEST_SUITE_P(
    Logging, WaylandLine,
    ::testing::Values(WaylandCase{"wayland-0", ":0", unset, unset, true},
                      WaylandCase{"wayland-0", ":0", "", unset, true},
                      WaylandCase{"wayland-0", ":0", unset, "true", true},
                      WaylandCase{"wayland-0", ":0", unset, "yes", true},
                      WaylandCase{"wayland-0", ":0", unset, "0", true},
                      WaylandCase{"wayland-0", ":0", unset, " 1", true},
                      WaylandCase{"wayland-0", ":0", unset, "1 ", true},
                      WaylandCase{"wayland-0", ":0", unset, "", true},
                      WaylandCase{"wayland-0", ":0", unset, "1", false},
                      WaylandCase{"wayland-0", ":0", "wayland", unset, false},
                      WaylandCase{"wayland-0", ":0", "x11", "0", false},
                      WaylandCase{"wayland-0", ":0", "broadway", "1", false},
                      WaylandCase{"", ":0", unset, unset, false},
                      WaylandCase{unset, ":0", unset, unset, false},
                      WaylandCase{"wayland-0", "", unset, unset, false},
                      WaylandCase{"wayland-0", unset, unset, unset, false}));

// Five dated files exist and opening on 6 March adds a sixth, so the file of 1 March goes. The two
// files created before it stay, because names of that kind are neither counted nor removed.
TEST(LogRetention, SixthFileRemovesTheOldest) {
    testkit::TempDir dir;
    REQUIRE_CREATION_TIME(dir.path());
    make_log_file(dir.path(), "panic.log"); // oldest of all, but never counted
    make_log_file(dir.path(), "notes.txt");
    for (int d = 1; d <= 5; ++d) make_log_file(dir.path(), log_file_name(sys_days{2026y / 3 / d}));
    auto file = RollingLogFile::open(dir.path(), [] { return utc(2026, 3, 6, 8); });
    ASSERT_TRUE(file);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"notes.txt", "panic.log", "quelto.2026-03-02.log", "quelto.2026-03-03.log",
                                        "quelto.2026-03-04.log", "quelto.2026-03-05.log", "quelto.2026-03-06.log"}));
}

TEST(LogRetention, OrderIsByCreationNotByName) {
    testkit::TempDir dir;
    REQUIRE_CREATION_TIME(dir.path());
    // Created in reverse, so the file dated 5 March is the oldest and must be the one to go.
    // Pruning five files leaves four, which makes room for the file a rolling log is about to
    // open.
    for (int d : {5, 4, 3, 2, 1}) make_log_file(dir.path(), log_file_name(sys_days{2026y / 3 / d}));
    prune_log_files(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"quelto.2026-03-01.log", "quelto.2026-03-02.log",
                                                              "quelto.2026-03-03.log", "quelto.2026-03-04.log"}));
}

TEST(LogRetention, FewerThanFiveAreKept) {
    testkit::TempDir dir;
    REQUIRE_CREATION_TIME(dir.path());
    for (int d = 1; d <= 4; ++d) make_log_file(dir.path(), log_file_name(sys_days{2026y / 3 / d}));
    prune_log_files(dir.path());
    EXPECT_EQ(names_in(dir.path()).size(), 4u);
}

TEST(LogRotation, SwitchesAtUtcMidnightAndPrunes) {
    testkit::TempDir dir;
    REQUIRE_CREATION_TIME(dir.path());
    for (int d = 1; d <= 3; ++d) make_log_file(dir.path(), log_file_name(sys_days{2026y / 3 / d}));
    // The time is shared by pointer, so assigning to it here also moves the clock inside the
    // rolling file.
    auto now = std::make_shared<system_clock::time_point>(utc(2026, 3, 4, 23, 59, 59));
    auto file = RollingLogFile::open(dir.path(), [now] { return *now; });
    ASSERT_TRUE(file);
    file->write("before midnight\n");
    // This name has no date but still counts. With the files of 1 to 4 March it makes five, so the
    // switch first removes 1 March and then adds 5 March, ending at five again.
    make_log_file(dir.path(), "quelto.extra.log"); // fifth file
    *now = utc(2026, 3, 5);
    file->write("after midnight\n");
    file->write("still the fifth\n");
    EXPECT_EQ(testkit::read_file(dir / "quelto.2026-03-04.log"), "before midnight\n");
    EXPECT_EQ(testkit::read_file(dir / "quelto.2026-03-05.log"), "after midnight\nstill the fifth\n");
    EXPECT_EQ(file->current_file(), dir / "quelto.2026-03-05.log");
    auto names = names_in(dir.path());
    EXPECT_EQ(names.size(), 5u);
    EXPECT_FALSE(std::ranges::count(names, "quelto.2026-03-01.log"));
}

TEST(LogRotation, FailedSwitchKeepsTheOldFile) {
    testkit::TempDir dir;
    auto now = std::make_shared<system_clock::time_point>(utc(2026, 3, 4, 12));
    auto file = RollingLogFile::open(dir.path(), [now] { return *now; });
    ASSERT_TRUE(file);
    // A directory with the next day's name makes opening that file fail.
    std::filesystem::create_directory(dir / "quelto.2026-03-05.log");
    *now = utc(2026, 3, 5, 0, 0, 1);
    testing::internal::CaptureStderr();
    file->write("one\n");
    file->write("two\n");
    // Two writes after midnight give a single message, so a failed switch is not reported again on
    // each write, and both lines still reach the old file.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't create writer for logs: Is a directory\n");
    EXPECT_EQ(testkit::read_file(dir / "quelto.2026-03-04.log"), "one\ntwo\n");
}

TEST(LogRetention, UnreadableFolderIsReported) {
    testkit::TempDir dir;
    testing::internal::CaptureStderr();
    prune_log_files(dir / "missing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error reading the log directory/files: No such file or directory\n");
}

TEST(LogRotation, ConcurrentWritersNeverSplitLines) {
    testkit::TempDir dir;
    auto file = RollingLogFile::open(dir.path());
    ASSERT_TRUE(file);
    {
        // The inner scope joins the threads when the vector is destroyed, so all 4 × 500 lines are
        // written before the file is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&file, t] {
                for (int i = 0; i < 500; ++i) file->write(std::string(100, static_cast<char>('a' + t)) + "\n");
            });
    }
    auto lines = lines_of(testkit::read_file(file->current_file()));
    ASSERT_EQ(lines.size(), 2000u);
    // Each writer repeats one letter of its own, so a line mixed from two writers would differ
    // from 100 copies of its first character.
    for (const auto& line : lines) EXPECT_EQ(line, std::string(100, line[0]));
}
