/*
 * Calls the recorder's page commands directly and compares their answers as text. Flags, window
 * services and the clipboard are handed in by the tests, so their effects can be read back at
 * once. Opening the backups folder starts a separate program instead, so its fixture puts a fake
 * xdg-open first on PATH and waits for the file that it writes.
 */
#include "log/log.h"
#include "page/recorder_arms.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace quelto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Folds success and failure into one string, so that a single comparison checks both the kind of
// answer and its content. A command with nothing to report shows as "null".
std::string shown(const CommandAnswer& answer) {
    return answer.ok() ? answer.json().dump() : "failure: " + answer.failure_text();
}

TEST(RecorderPin, StoresTheFlag) {
    RecorderFlags flags;
    EXPECT_EQ(shown(app_recorder_pin(flags, true)), "null");
    EXPECT_TRUE(flags.pinned.load());
    EXPECT_EQ(shown(app_recorder_pin(flags, false)), "null");
    EXPECT_FALSE(flags.pinned.load());
    EXPECT_FALSE(flags.closing.load());
}

// Both services write to one list, which makes their order visible: popping in closes the recorder
// before it shows the main window.
TEST(RecorderWindow, CloseAndPopInCallTheWindowServicesInOrder) {
    std::vector<std::string> calls;
    const std::function<void()> close = [&] { calls.push_back("close recorder"); };
    const std::function<void()> show_main = [&] { calls.push_back("show main"); };
    EXPECT_EQ(shown(app_recorder_close(close)), "null");
    EXPECT_EQ(calls, (std::vector<std::string>{"close recorder"}));
    calls.clear();
    EXPECT_EQ(shown(app_recorder_pop_in(close, show_main)), "null");
    EXPECT_EQ(calls, (std::vector<std::string>{"close recorder", "show main"}));
}

TEST(CopyText, HandsTheTextToTheClipboardAndAnswersItsFailure) {
    std::vector<std::string> copied;
    std::optional<std::string> failure;
    // Gives back nothing on success and the error text on failure. It holds failure by reference,
    // so setting that variable later makes the next call fail.
    SetClipboardText services = [&](std::string_view text) {
        copied.emplace_back(text);
        return failure;
    };
    EXPECT_EQ(shown(app_copy_text(services, "hello \xE2\x82\xAC")), "null");
    // Empty text is handed on like any other and not skipped.
    EXPECT_EQ(shown(app_copy_text(services, "")), "null");
    EXPECT_EQ(copied, (std::vector<std::string>{"hello \xE2\x82\xAC", ""}));
    failure = "The native clipboard is not accessible due to being held by another party.";
    EXPECT_EQ(shown(app_copy_text(services, "x")),
              "failure: The native clipboard is not accessible due to being held by another party.");
    // With no service set, the command answers with a text of its own instead of calling an empty
    // function.
    EXPECT_EQ(shown(app_copy_text(SetClipboardText{}, "x")), "failure: The clipboard is not available.");
}

class OpenBackups : public ::testing::Test {
protected:
    // Must stay the first member: folder is built from it, and members are destroyed in reverse
    // order, so env goes before the directory its values point into.
    testkit::TempDir tmp;
    // A pointer because the changes are made in the constructor's body, once the script is in
    // place.
    std::unique_ptr<testkit::ScopedEnv> env;
    fs::path folder = tmp / "data/app.quelto.desktop/recordings";

    OpenBackups() {
        fs::create_directories(tmp / "bin");
        // Records its arguments, NUL-separated; the file appears whole.
        auto script = tmp / "bin/xdg-open";
        std::string out = (tmp / "opened").string();
        // Each call appends to the .tmp file, so the list grows over calls. The copy is then
        // renamed over the final name in one step, so a reader never meets a half-written list.
        testkit::write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + out + ".tmp'\ncp '" + out + ".tmp' '" +
                                        out + ".part'\nmv '" + out + ".part' '" + out + "'\n");
        ::chmod(script.c_str(), 0755);
        // The old PATH is kept behind the fake's folder because the script itself needs cp and mv.
        // getenv gives null when PATH is unset, hence the fallback.
        const char* path = std::getenv("PATH");
        env = std::make_unique<testkit::ScopedEnv>(testkit::EnvChanges{
            {"PATH", (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_DATA_HOME", (tmp / "data").string()},
            {"HOME", (tmp / "home").string()}});
    }
    // Counts NULs, which equals calls as long as each call passes one argument. After a timeout it
    // gives whatever is there, or an empty string, and leaves the comparison to fail.
    std::string opened(size_t calls) {
        testkit::wait_until(
            [&] {
                if (!fs::exists(tmp / "opened")) return false;
                std::string all = testkit::read_file(tmp / "opened");
                return static_cast<size_t>(std::count(all.begin(), all.end(), '\0')) >= calls;
            },
            30s);
        return fs::exists(tmp / "opened") ? testkit::read_file(tmp / "opened") : std::string();
    }
};

TEST_F(OpenBackups, CreatesTheRecordingsFolderAndOpensIt) {
    ::umask(022);
    EXPECT_EQ(shown(app_open_backups()), "null");
    EXPECT_TRUE(fs::is_directory(folder));
    // A folder made with mode 0777 under the umask 022 set above ends up as 0755.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
    EXPECT_EQ(opened(1), folder.string() + '\0');

    testkit::write_file(folder / "2026-01-01/mic.wav", "RIFF");
    EXPECT_EQ(shown(app_open_backups()), "null");
    EXPECT_EQ(opened(2), folder.string() + '\0' + folder.string() + '\0');
    EXPECT_TRUE(fs::exists(folder / "2026-01-01/mic.wav")) << "an existing folder is left as it is";
}

TEST_F(OpenBackups, FolderThatCannotBeMadeAnswersTheSystemsText) {
    // A plain file stands where the parent folder belongs, so making "recordings" below it fails
    // with the system's "Not a directory".
    testkit::write_file(tmp / "data/app.quelto.desktop", "not a folder");
    // With no opener on PATH an attempt to open fails at once and says so.
    testkit::TempDir empty;
    testkit::ScopedEnv no_opener(testkit::EnvChanges{{"PATH", empty.path().string()}});
    qlog::Capture capture;
    EXPECT_EQ(shown(app_open_backups()), "failure: Not a directory");
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture.records().empty()) << "nothing is opened: " << capture.records().front().message;
}

} // namespace
