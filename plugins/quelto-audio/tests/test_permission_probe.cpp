/*
 * Runs small shell scripts in place of the permission probe and checks how their output becomes
 * three permission states. Three words from a child that exits normally are read one by one, and a
 * word that is not recognised makes only its own state unknown. A wrong number of words, a failed
 * exit, a program that cannot be started or a child that hangs gives the fallback instead. The
 * hanging case also checks that processes started by the child are killed with it.
 */
#include "quelto_audio/permission_probe.h"

#include "testing/rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelto_audio::PermissionState;
using quelto_audio::PermissionStates;
using quelto_audio::read_permission_status;

namespace {

constexpr auto G = PermissionState::granted;
constexpr auto D = PermissionState::denied;
constexpr auto N = PermissionState::not_asked;
constexpr auto U = PermissionState::unknown;
// A failed probe reads as all granted. The failing scripts that print words print only "denied",
// so their output cannot be mistaken for this result.
constexpr PermissionStates fallback{G, G, G};

// The script needs its execute bit because it is started as a program. The file name is fixed, so
// a directory holds one script at a time.
fs::path write_script(const testkit::TempDir& dir, const std::string& body) {
    const fs::path path = dir / "probe.sh";
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace

struct ProbeCase {
    const char* name;
    const char* script; // body of a /bin/sh script; "$1" is the probe argument
    PermissionStates want;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

// The states are compared as words so that a failure prints readable text. The directory has to
// stay alive until the child has run.
TEST_P(ProbeTable, ParsesTheChildsWords) {
    testkit::TempDir dir;
    const auto got = read_permission_status(write_script(dir, GetParam().script));
    const auto& want = GetParam().want;
    EXPECT_EQ(quelto_audio::permission_word(got.microphone), quelto_audio::permission_word(want.microphone));
    EXPECT_EQ(quelto_audio::permission_word(got.system_audio), quelto_audio::permission_word(want.system_audio));
    EXPECT_EQ(quelto_audio::permission_word(got.accessibility), quelto_audio::permission_word(want.accessibility));
}

// The doubled backslashes leave the escapes for the shell's printf to expand. Words may be
// separated by Unicode spaces too, here a no-break space and an en space in UTF-8, while the byte
// 377 (octal) is never valid UTF-8 and makes its word unknown.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTable,
    ::testing::Values(
        ProbeCase{"three_granted_no_line_end", "printf 'granted granted granted'", {G, G, G}},
        ProbeCase{"three_words_line_end", "printf 'granted denied not_asked\\n'", {G, D, N}},
        ProbeCase{"only_with_the_probe_argument",
                  "[ \"$#\" = 1 ] && [ \"$1\" = --quelto-permission-status ] || exit 1\n"
                  "printf 'denied not_asked denied\\n'",
                  {D, N, D}},
        ProbeCase{"wrong_case_is_unknown", "printf 'Granted denied not_asked\\n'", {U, D, N}},
        ProbeCase{"unknown_word", "printf 'denied maybe denied'", {D, U, D}},
        ProbeCase{"two_words", "printf 'denied denied\\n'", fallback},
        ProbeCase{"four_words", "printf 'denied denied denied denied\\n'", fallback},
        ProbeCase{"empty_output", "exit 0", fallback},
        ProbeCase{"exit_1", "printf 'denied denied denied\\n'; exit 1", fallback},
        ProbeCase{"killed_by_signal", "printf 'denied denied denied\\n'; kill -9 $$", fallback},
        ProbeCase{"tabs_spaces_lines", "printf '\\t denied\\t\\tnot_asked \\n\\n denied  \\r\\n'", {D, N, D}},
        ProbeCase{"no_break_space", "printf 'denied\\302\\240not_asked\\342\\200\\202denied'", {D, N, D}},
        ProbeCase{"invalid_utf8_word", "printf 'denied \\377 denied'", {D, U, D}},
        ProbeCase{"standard_error_ignored", "echo 'noise on stderr' >&2; printf 'not_asked denied not_asked'", {N, D, N}}),
    [](const auto& info) { return std::string(info.param.name); });

// The plain file holds a command that would print three denials, so a fallback shows that it was
// not run through a shell.
TEST(Probe, MissingOrNotExecutableGivesFallback) {
    testkit::TempDir dir;
    EXPECT_EQ(read_permission_status(dir / "nothing-here"), fallback);
    testkit::write_file(dir / "plain", "printf 'denied denied denied'");
    EXPECT_EQ(read_permission_status(dir / "plain"), fallback);
}

// Three different words show a swapped order and cannot be confused with the fallback.
TEST(Probe, RunsTheProgramsOwnExecutable) {
    // This test executable answers the probe argument with these words (child_modes.cpp).
    EXPECT_EQ(read_permission_status(), (PermissionStates{G, D, N}));
}

TEST(Probe, HangingChildIsKilledAfterFiveSecondsWithWhatItStarted) {
    testkit::TempDir dir;
    const fs::path pid_file = dir / "grandchild.pid";
    // The script prints three valid words and then waits for its background sleep, so the words
    // alone must not be accepted from a child that has not ended. The sleep's process id goes to a
    // file for the check below.
    const auto script = write_script(
        dir, "sleep 120 &\necho $! > '" + pid_file.string() + "'\nprintf 'denied denied denied'\nwait");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_permission_status(script), fallback);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);

    // The grandchild went with the child's process group.
    const std::string pid = testkit::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    // The id is cut at the line end that echo wrote, since it becomes part of a path.
    const fs::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    const bool gone = testkit::wait_until(
        [&] {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            // The state letter follows the process name, which is in parentheses and may contain
            // some itself, hence the search from the end. In "1234 (sleep) Z" the bracket is at 11
            // and the state at 13.
            const auto close = line.rfind(')');
            // A missing stat file means the process is gone. State Z means it was killed and only
            // waits to be collected by its parent, which counts as gone too.
            return !in || (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z');
        },
        30s);
    EXPECT_TRUE(gone) << "sleep " << pid << " still runs";
}
