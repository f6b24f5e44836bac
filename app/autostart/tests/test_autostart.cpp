/*
 * Checks the entry's text for paths that need quoting, escaping or refusal, then runs enable,
 * query and disable against real files in a temporary folder. The fixture points the config and
 * home variables into that folder, which works because Autostart reads the environment at every
 * call. Single tests override one variable for their own scope, or spoil the folder to provoke the
 * error texts.
 */
#include "autostart/autostart.h"
#include "testing/read_only_folder.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quelto;
namespace fs = std::filesystem;

namespace {

// Spells the layout out by hand instead of calling the code under test, so a changed key or line
// order shows up as a failure. `exec` must already be quoted and escaped.
std::string entry(std::string_view exec) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quelto\nExec=" + std::string(exec) +
           "\nTerminal=false\n";
}

struct ExecCase {
    const char* label;
    std::string program;
    std::optional<std::string> exec; // nothing: the path is refused
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExecCase. Failures then show the label instead of the raw bytes.
void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.label; }

class AutostartExecLine : public ::testing::TestWithParam<ExecCase> {};

TEST_P(AutostartExecLine, QuotesAndEscapesAfterTheDesktopEntryRules) {
    const auto& c = GetParam();
    auto text = autostart_entry_text("Quelto", c.program);
    if (!c.exec) {
        EXPECT_FALSE(text);
        return;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, entry(*c.exec));
}

// Escaping happens in two layers. In the backslash case one backslash becomes two inside the
// quotes and four in the file, which the C++ literal writes as eight. A percent sign is doubled
// because a single one would begin a field code, but it needs no quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartExecLine,
    ::testing::Values(ExecCase{"plain path", "/usr/bin/quelto-desktop", "/usr/bin/quelto-desktop"},
                      ExecCase{"space quoted", "/opt/My Apps/quelto", "\"/opt/My Apps/quelto\""},
                      // Quoted "\$", then the value's own backslash escape.
                      ExecCase{"dollar escaped", "/opt/a$b/q", "\"/opt/a\\\\$b/q\""},
                      ExecCase{"backslash escaped twice", "/opt/a\\b/q", "\"/opt/a\\\\\\\\b/q\""},
                      ExecCase{"double quote", "/opt/a\"b/q", "\"/opt/a\\\\\"b/q\""},
                      ExecCase{"percent doubled", "/opt/100%/q", "/opt/100%%/q"},
                      ExecCase{"non-ASCII kept", "/opt/Ärger/q", "/opt/Ärger/q"},
                      ExecCase{"newline refused", "/opt/a\nb/q", std::nullopt},
                      ExecCase{"invalid UTF-8 refused", "/opt/\xff/q", std::nullopt},
                      ExecCase{"empty refused", "", std::nullopt}));

class AutostartEntry : public ::testing::Test {
protected:
    // Declared first because `env` and `file` are built from it. Destruction runs the other way,
    // so the environment is restored before the folder goes.
    testkit::TempDir tmp;
    // APPIMAGE is cleared because a value inherited from the test run would override the program
    // each test passes in.
    testkit::ScopedEnv env{{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                            {"HOME", (tmp / "home").string()},
                            {"APPIMAGE", std::nullopt}}};
    fs::path file = tmp / "config/autostart/quelto-desktop.desktop";
};

TEST_F(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
    Autostart autostart("/usr/lib/quelto/quelto-desktop");
    ASSERT_EQ(Autostart::entry_path(), file);
    // Not even the config folder exists yet, and that must read as "off" without an error.
    EXPECT_FALSE(autostart.query().enabled);
    EXPECT_FALSE(autostart.query().error);

    EXPECT_EQ(autostart.enable(), std::nullopt);
    EXPECT_EQ(testkit::read_file(file), entry("/usr/lib/quelto/quelto-desktop"));
    EXPECT_TRUE(autostart.query().enabled);
    // Again: the same entry, no failure.
    EXPECT_EQ(autostart.enable(), std::nullopt);
    EXPECT_EQ(testkit::read_file(file), entry("/usr/lib/quelto/quelto-desktop"));
    // No temporary file may stay behind in a folder the desktop scans for entries.
    EXPECT_FALSE(fs::exists(tmp / "config/autostart/quelto-desktop.desktop.tmp"));

    EXPECT_EQ(autostart.disable(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(autostart.query().enabled);
    EXPECT_EQ(autostart.disable(), std::nullopt);
}

TEST_F(AutostartEntry, WithoutProgramPathNamesThisExecutable) {
    ASSERT_EQ(Autostart().enable(), std::nullopt);
    // The running executable here is the test binary, so the expected path is read from the same
    // link.
    EXPECT_EQ(testkit::read_file(file), entry(fs::read_symlink("/proc/self/exe").string()));
}

TEST_F(AutostartEntry, UnderAnApplicationImageNamesTheImage) {
    // Lives inside the fixture's environment and ends before it. The path given to the constructor
    // must lose to this one.
    testkit::ScopedEnv image{{{"APPIMAGE", "/home/u/Apps/Quelto.AppImage"}}};
    ASSERT_EQ(Autostart("/tmp/.mount_abc/usr/bin/quelto-desktop").enable(), std::nullopt);
    EXPECT_EQ(testkit::read_file(file), entry("/home/u/Apps/Quelto.AppImage"));
}

TEST_F(AutostartEntry, RelativeConfigHomeFallsBackToTheHomeFolder) {
    // Only this variable changes; HOME still points into the temporary folder, so the fallback
    // stays there too.
    testkit::ScopedEnv relative{{{"XDG_CONFIG_HOME", "config"}}};
    ASSERT_EQ(Autostart("/usr/bin/q").enable(), std::nullopt);
    EXPECT_TRUE(fs::exists(tmp / "home/.config/autostart/quelto-desktop.desktop"));
    EXPECT_TRUE(Autostart("/usr/bin/q").query().enabled);
}

TEST_F(AutostartEntry, FolderThatCannotBeMadeGivesTheError) {
    // A plain file in place of the config folder makes both creating the folder and looking up the
    // entry fail with "Not a directory".
    testkit::write_file(tmp / "config", "a file where the folder should be");
    auto error = Autostart("/usr/bin/q").enable();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "could not create the autostart folder " + (tmp / "config/autostart").string() +
                          ": Not a directory");
    auto query = Autostart("/usr/bin/q").query();
    EXPECT_FALSE(query.enabled);
    EXPECT_TRUE(query.error);
}

TEST_F(AutostartEntry, ReadOnlyFolderGivesTheErrorsAndKeepsTheEntry) {
    fs::create_directories(tmp / "config/autostart");
    Autostart autostart("/usr/bin/q");
    // The entry has to exist before the folder is locked, or there would be nothing for disable to
    // fail on.
    ASSERT_EQ(autostart.enable(), std::nullopt);
    ReadOnlyFolder read_only(tmp / "config/autostart");
    if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();

    // Removing a file needs write permission on its folder, not on the file. Looking it up does
    // not, so the query below still finds the entry.
    auto error = autostart.disable();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("could not remove the autostart entry " + file.string() + ": ")) << *error;
    EXPECT_TRUE(autostart.query().enabled);
    // The folder already exists, so creating it succeeds and the failure comes from the write,
    // hence the other message.
    error = autostart.enable();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("could not write the autostart entry " + file.string() + ": "));
}

} // namespace
