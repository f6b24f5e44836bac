/*
 * Follows installed applications from the text of one desktop entry to the finished list. Tables
 * check the parser, the file name filter and the folders derived from the environment; the later
 * tests write real files into temporary folders and read them back. Folder order matters
 * throughout, because the first entry with a given identifier wins and the result is then sorted
 * by name. Tests that call the listing functions must set the environment first, since those
 * functions take their folders from it. The last two also check which rows are offered as meeting
 * app candidates.
 */
#include "detect/detail/desktop_entry.h"
#include "detect/installed_apps.h"
#include "detect/meeting_apps.h"
#include "printers.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using detect::InstalledApp;
namespace fs = std::filesystem;

// The file name matters only through its stem, the identifier of last resort. An expected nullopt
// means the file yields no application at all.
struct EntryCase {
    const char* label;
    std::string file_name;
    std::string text;
    std::optional<InstalledApp> expected;
};

// GoogleTest finds this overload through the argument's namespace, so failures show the label
// rather than the raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

class DesktopEntryTable : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntryTable, ReadsNameAndIdentifierOfTheMainGroup) {
    const auto& c = GetParam();
    EXPECT_EQ(detect::detail::parse_desktop_entry(c.text, c.file_name), c.expected);
}

const std::string head = "[Desktop Entry]\n";

// Whichever of Icon and Exec comes first sets the identifier; with neither, the file stem does.
// From Exec the reader skips env and its settings, then takes the id after "flatpak run" and its
// options, or else the last path part: "/usr/bin/env A=1 B=2 /opt/x/zoom %U" gives "zoom". If
// nothing follows, the command itself remains, as in "env A=1". An empty Exec in first place drops
// the file, while an empty Icon gives an empty identifier. A stem that is not UTF-8 matters only
// when it is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryTable,
    ::testing::Values(
        EntryCase{"exec path with field code", "a.desktop", head + "Name=Zoom\nExec=/usr/bin/zoom %U\n",
                  InstalledApp{"zoom", "Zoom"}},
        EntryCase{"exec through env", "a.desktop", head + "Name=Teams\nExec=env FOO=1 teams\n",
                  InstalledApp{"teams", "Teams"}},
        EntryCase{"exec through env with a path", "a.desktop",
                  head + "Name=Zoom\nExec=/usr/bin/env A=1 B=2 /opt/x/zoom %U\n", InstalledApp{"zoom", "Zoom"}},
        EntryCase{"env with nothing after its settings", "a.desktop", head + "Name=E\nExec=env A=1\n",
                  InstalledApp{"env", "E"}},
        EntryCase{"flatpak run with options", "a.desktop",
                  head + "Name=Zoom\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=zoom "
                         "--file-forwarding us.zoom.Zoom @@u %U @@\n",
                  InstalledApp{"us.zoom.Zoom", "Zoom"}},
        EntryCase{"env before flatpak run", "a.desktop",
                  head + "Name=Slack\nExec=env GDK_SCALE=2 flatpak run com.slack.Slack\n",
                  InstalledApp{"com.slack.Slack", "Slack"}},
        EntryCase{"flatpak run with only options", "a.desktop", head + "Name=F\nExec=flatpak run --x\n",
                  InstalledApp{"flatpak", "F"}},
        EntryCase{"flatpak without run", "a.desktop", head + "Name=F\nExec=flatpak list\n",
                  InstalledApp{"flatpak", "F"}},
        EntryCase{"icon before exec", "a.desktop",
                  head + "Name=Zoom\nIcon=us.zoom.Zoom\nExec=/opt/zoom/ZoomLauncher\n",
                  InstalledApp{"us.zoom.Zoom", "Zoom"}},
        EntryCase{"exec before icon", "a.desktop",
                  head + "Exec=/opt/zoom/ZoomLauncher\nIcon=us.zoom.Zoom\nName=Zoom\n",
                  InstalledApp{"ZoomLauncher", "Zoom"}},
        EntryCase{"empty exec first drops the file", "a.desktop",
                  head + "Name=Zoom\nExec=\nIcon=zoom\n", std::nullopt},
        EntryCase{"blank exec first drops the file", "a.desktop",
                  head + "Name=Zoom\nExec=   \t\nIcon=zoom\n", std::nullopt},
        EntryCase{"empty exec after icon is ignored", "a.desktop", head + "Icon=zoom\nExec=\nName=Zoom\n",
                  InstalledApp{"zoom", "Zoom"}},
        EntryCase{"empty icon is an empty identifier", "z.desktop", head + "Name=Zoom\nIcon=\nExec=zoom\n",
                  InstalledApp{"", "Zoom"}},
        EntryCase{"exec word ending in a slash", "a.desktop", head + "Name=App\nExec=/opt/app/ --x\n",
                  InstalledApp{"", "App"}},
        EntryCase{"stem without icon and exec", "my-app.desktop", head + "Name=My App\n",
                  InstalledApp{"my-app", "My App"}},
        EntryCase{"name only in an action group", "a.desktop",
                  head + "Exec=zoom\n[Desktop Action new]\nName=New window\n", std::nullopt},
        EntryCase{"keys before the main group", "a.desktop", "Name=Outside\nExec=out\n" + head + "Name=Inside\n",
                  InstalledApp{"a", "Inside"}},
        EntryCase{"main group opened again", "a.desktop",
                  head + "Exec=first\n[Other]\nName=Other\n" + head + "Name=Back\n",
                  InstalledApp{"first", "Back"}},
        EntryCase{"unclosed bracket keeps the group", "a.desktop", head + "[Broken\nName=Zoom\n",
                  InstalledApp{"a", "Zoom"}},
        EntryCase{"first name wins, localised names ignored", "a.desktop",
                  head + "Name[de]=Zoom DE\nName=Zoom\nName=Later\n", InstalledApp{"a", "Zoom"}},
        EntryCase{"crlf and unicode white space around lines", "a.desktop",
                  "  [Desktop Entry]\r\n\u00a0Name=Zoom\u3000\r\n\tExec=/usr/bin/zoom\r\n",
                  InstalledApp{"zoom", "Zoom"}},
        EntryCase{"white space after the key stays", "a.desktop", head + "Name= Zoom\n",
                  InstalledApp{"a", " Zoom"}},
        EntryCase{"spaced key is no key", "a.desktop", head + "Name =Zoom\n", std::nullopt},
        EntryCase{"exec split at unicode white space", "a.desktop",
                  head + "Name=Teams\nExec=/usr/bin/teams\u00a0--x\n", InstalledApp{"teams", "Teams"}},
        EntryCase{"no visibility rules", "a.desktop",
                  head + "Name=Hidden\nNoDisplay=true\nHidden=true\nType=Link\n",
                  InstalledApp{"a", "Hidden"}},
        EntryCase{"stem that is not utf-8", "caf\xe9.desktop", head + "Name=Cafe\n", std::nullopt},
        EntryCase{"non-utf-8 stem with an exec", "caf\xe9.desktop", head + "Name=Cafe\nExec=cafe\n",
                  InstalledApp{"cafe", "Cafe"}},
        EntryCase{"empty file", "a.desktop", "", std::nullopt}));

struct FileNameCase {
    const char* name;
    bool counts;
};

void PrintTo(const FileNameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class FileNameTable : public ::testing::TestWithParam<FileNameCase> {};

// The extension must come last, match in letter case and follow a non-empty stem, so ".desktop"
// alone does not count.
TEST_P(FileNameTable, CountsOnlyTheDesktopExtension) {
    EXPECT_EQ(detect::detail::is_desktop_file_name(GetParam().name), GetParam().counts);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNameTable,
                         ::testing::Values(FileNameCase{"zoom.desktop", true},
                                           FileNameCase{"org.gnome.Calculator.desktop", true},
                                           FileNameCase{".desktop", false},
                                           FileNameCase{"zoom.Desktop", false},
                                           FileNameCase{"zoom.desktop~", false},
                                           FileNameCase{"zoom.desktop.bak", false},
                                           FileNameCase{"desktop", false}));

// The field code is added to each command, so every entry built here also relies on the reader
// cutting it off: "/usr/bin/zoom %U" must give "zoom".
std::string entry(const std::string& name, const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + " %U\n";
}

TEST(ReadInstalledApps, FirstFolderWinsAndRowsSortByNameBytes) {
    testkit::TempDir tmp;
    const auto a = tmp / "a";
    const auto b = tmp / "b";
    testkit::write_file(a / "zoom.desktop", entry("Zoom", "/usr/bin/zoom"));
    testkit::write_file(a / "slack.desktop", entry("Slack", "slack"));
    testkit::write_file(a / "discord.desktop", entry("discord", "/opt/discord/discord"));
    testkit::write_file(a / "notes.txt", entry("Not an entry", "notes"));
    // The name is not valid UTF-8, so the whole entry has to disappear rather than show up with a
    // damaged name.
    testkit::write_file(a / "broken.desktop", entry("Caf\xe9", "broken")); // not UTF-8
    testkit::write_file(a / "noname.desktop", "[Desktop Entry]\nExec=noname\n");
    // Subfolders are not searched, so this well-formed entry must stay out of the result.
    testkit::write_file(a / "nested" / "deep.desktop", entry("Deep", "deep"));
    // The name passes the extension filter, so only a check of the file type keeps this folder
    // out.
    fs::create_directories(a / "folder.desktop");
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The file type
    // therefore has to be checked before the file is opened.
    ASSERT_EQ(::mkfifo((a / "pipe.desktop").c_str(), 0644), 0); // must not block the reader
    // The file name differs from the one in folder a but the identifier is "zoom" again, so
    // duplicates are recognised by identifier and not by file name.
    testkit::write_file(b / "other-zoom.desktop", entry("Zoom from b", "zoom"));
    testkit::write_file(b / "teams.desktop", entry("Teams", "teams"));

    // A missing folder is skipped; a folder read twice adds nothing.
    const std::vector<std::string> dirs{(tmp / "missing").string(), a.string(), b.string(), a.string()};
    const auto apps = detect::read_installed_apps(dirs);

    // Names are ordered by byte value, which puts capitals before small letters: "discord" comes
    // after "Zoom".
    const std::vector<InstalledApp> expected{
        {"slack", "Slack"}, {"teams", "Teams"}, {"zoom", "Zoom"}, {"discord", "discord"}};
    EXPECT_EQ(apps, expected);
}

TEST(ReadInstalledApps, NoFolderGivesAnEmptyList) {
    testkit::TempDir tmp;
    const std::vector<std::string> dirs{(tmp / "none").string(), (tmp / "neither").string()};
    EXPECT_TRUE(detect::read_installed_apps(dirs).empty());
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // An empty optional removes the variable, which is not the same as setting it to an empty
    // string.
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first call for a name saves the old value. A second call would otherwise record
        // the test's own value and the destructor would restore that.
        if (!m_saved.contains(name)) {
            // The text behind this pointer may change once the variable is set again, so it is
            // copied into a string before that happens.
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // Runs on an early return from a failed ASSERT as well, so later tests in the same process do
    // not inherit these values.
    ~EnvGuard() {
        for (const auto& [name, value] : m_saved) {
            // A variable that was unset before must be removed again, because the code under test
            // treats an empty XDG_DATA_HOME differently from a missing one.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Holds the value from before the first change of each variable; nullopt records that it was
    // not set.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// For the three variables nullopt means unset, while an empty string means set but empty.
struct DirsCase {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> data_dirs;
    std::optional<std::string> data_home;
    std::vector<std::string> extra; // after the two system folders
};

void PrintTo(const DirsCase& c, std::ostream* os) { *os << c.label; }

class DesktopEntryDirsTable : public ::testing::TestWithParam<DirsCase> {};

TEST_P(DesktopEntryDirsTable, FollowsTheEnvironment) {
    const auto& c = GetParam();
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_DIRS", c.data_dirs);
    env.set("XDG_DATA_HOME", c.data_home);
    // The two system folders lead in this order whatever the environment says, so their entries
    // win over those from the folders that follow.
    std::vector<std::string> expected{"/usr/share/applications", "/usr/local/share/applications"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(detect::desktop_entry_dirs(), expected);
}

// "::/opt/share:" splits into four parts of which only "/opt/share" is kept. An empty
// XDG_DATA_HOME is not skipped like that: it is joined as it is and gives "/applications". Spaces
// are not trimmed either. A repeated "/usr/share" stays in the list, which costs a second read but
// adds no rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryDirsTable,
    ::testing::Values(
        DirsCase{"nothing set", std::nullopt, std::nullopt, std::nullopt, {}},
        DirsCase{"all set, empty entries skipped",
                 "/h",
                 "::/opt/share:",
                 "/d",
                 {"/h/.local/share/applications", "/opt/share/applications", "/d/applications"}},
        DirsCase{"several data dirs in order, repeats kept",
                 std::nullopt,
                 "/usr/share:/x/y",
                 std::nullopt,
                 {"/usr/share/applications", "/x/y/applications"}},
        DirsCase{"values used as they are", " /h", std::nullopt, "", {" /h/.local/share/applications", "/applications"}},
        DirsCase{"values that are not utf-8 add nothing", "/h\xff", "/a\xfe", "/d\xff", {}}));

TEST(ListInstalledApps, ReadsHomeDataDirsAndDataHomeInThatOrder) {
    testkit::TempDir tmp;
    const auto home = tmp / "home";
    const auto dirs1 = tmp / "dirs1";
    const auto dirs2 = tmp / "dirs2";
    const auto data_home = tmp / "data-home";
    // The system folders are read too, so this prefix marks the rows that belong to the test and
    // lets it ignore whatever the machine has installed.
    const std::string p = "quelto-fixture-";
    testkit::write_file(home / ".local/share/applications" / "h.desktop", entry("Fixture Home", p + "home"));
    // Appears again in dirs1 with the same identifier. The home folder is read earlier, so the
    // title with "(home)" must survive.
    testkit::write_file(home / ".local/share/applications" / "dup.desktop", entry("Fixture Dup (home)", p + "dup"));
    testkit::write_file(dirs1 / "applications" / "one.desktop", entry("Fixture One", p + "one"));
    testkit::write_file(dirs1 / "applications" / "dup.desktop", entry("Fixture Dup (dirs1)", p + "dup"));
    // Also present in dirs2. The folder named first in XDG_DATA_DIRS must win.
    testkit::write_file(dirs1 / "applications" / "shared.desktop", entry("Fixture Shared (dirs1)", p + "shared"));
    testkit::write_file(dirs2 / "applications" / "shared.desktop", entry("Fixture Shared (dirs2)", p + "shared"));
    // This file and the next differ only in letter case, both in file name and identifier, so the
    // test needs a file system that keeps the two apart.
    testkit::write_file(dirs2 / "applications" / "Upper.desktop", entry("Fixture upper", p + "Upper"));
    testkit::write_file(dirs2 / "applications" / "upper.desktop", entry("Fixture Upper", p + "upper"));
    // The data home is read last, so the entry from dirs1 takes precedence and this title must not
    // appear.
    testkit::write_file(data_home / "applications" / "one.desktop", entry("Fixture One (data home)", p + "one"));
    testkit::write_file(data_home / "applications" / "last.desktop", entry("Fixture Last", p + "last"));

    EnvGuard env;
    env.set("HOME", home.string());
    // The doubled colon leaves an empty entry in the middle, which must not stop dirs2 from being
    // read.
    env.set("XDG_DATA_DIRS", dirs1.string() + "::" + dirs2.string());
    env.set("XDG_DATA_HOME", data_home.string());

    const auto apps = detect::list_installed_apps();

    // The system folders may add rows of their own; the whole list is still sorted and unique.
    EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    std::vector<std::string> ids;
    for (const auto& app : apps)
        ids.push_back(app.id);
    // The list is sorted by name, so equal identifiers could lie far apart. Sorting the copied ids
    // brings them together, where adjacent_find can see them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    std::vector<InstalledApp> ours;
    // Copying keeps the relative order, so the comparison below checks the sorting as well as the
    // content.
    std::copy_if(apps.begin(), apps.end(), std::back_inserter(ours),
                 [&](const InstalledApp& app) { return app.id.starts_with(p); });
    const std::vector<InstalledApp> expected{
        {p + "dup", "Fixture Dup (home)"},
        {p + "home", "Fixture Home"},
        {p + "last", "Fixture Last"},
        {p + "one", "Fixture One"},
        {p + "shared", "Fixture Shared (dirs1)"},
        {p + "upper", "Fixture Upper"}, // ids differing in case are two applications here
        {p + "Upper", "Fixture upper"},
    };
    EXPECT_EQ(ours, expected);

    // Candidates come from the same list: case-variant ids collapse to the first in list order,
    // recent ones lead.
    const std::vector<std::string> recent{p + "LAST"};
    const std::string home_id = p + "home";
    // An application already in the custom list is not offered again, which is why "home" is
    // missing from the expected rows.
    const std::vector<detect::AppRef> custom{{home_id, "Home"}};
    // The last argument names the running application itself, so "one" is left out. The recent
    // "LAST" matches "last" regardless of case, moves it to the front and sets its flag. "Upper"
    // disappears because "upper" comes earlier in the list.
    const auto candidates = detect::list_meeting_app_candidates(custom, recent, p + "one");
    std::vector<detect::MeetingAppCandidate> our_candidates;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(our_candidates),
                 [&](const auto& row) { return row.id.starts_with(p); });
    const std::vector<detect::MeetingAppCandidate> expected_candidates{
        {p + "last", "Fixture Last", true},
        {p + "dup", "Fixture Dup (home)", false},
        {p + "shared", "Fixture Shared (dirs1)", false},
        {p + "upper", "Fixture Upper", false},
    };
    EXPECT_EQ(our_candidates, expected_candidates);
}

// Debian's own names for a meeting application and a browser count as such everywhere the
// installed applications are shown, and never as candidates to add.
TEST(ReadInstalledApps, LinuxNamesOfMeetingAppsAndBrowsers) {
    testkit::TempDir tmp;
    EnvGuard env;
    // Entries are read from the "applications" folder below this path, which is where the files
    // are written.
    env.set("XDG_DATA_HOME", tmp.path().string());
    // Unset, so that folders named in the machine's own environment add nothing; HOME is pointed
    // at a folder that does not exist for the same reason.
    env.set("XDG_DATA_DIRS", std::nullopt);
    env.set("HOME", (tmp / "home").string());
    testkit::write_file(tmp / "applications" / "zoom.desktop", entry("Zoom Workplace", "/usr/bin/zoom"));
    testkit::write_file(tmp / "applications" / "firefox-esr.desktop", entry("Firefox ESR", "/usr/lib/firefox-esr/firefox-esr"));
    testkit::write_file(tmp / "applications" / "quelto-test-notes.desktop", entry("Quelto Test Notes", "quelto-test-notes"));

    const auto installed = detect::list_installed_apps();
    auto find = [&](const std::string& id) {
        return std::find_if(installed.begin(), installed.end(), [&](const InstalledApp& a) { return a.id == id; });
    };
    // Both lookups are dereferenced further down, so the test has to stop here if a row is
    // missing.
    ASSERT_NE(find("zoom"), installed.end());
    ASSERT_NE(find("firefox-esr"), installed.end());
    // The service name replaces the entry's own "Zoom Workplace", while the browser below keeps
    // the name from its file.
    EXPECT_EQ(detect::meeting_app_name(*find("zoom"), {}), "Zoom");
    EXPECT_FALSE(detect::is_browser_app("zoom"));
    EXPECT_EQ(detect::meeting_app_name(*find("firefox-esr"), {}), "Firefox ESR");
    EXPECT_TRUE(detect::is_browser_app("firefox-esr"));

    const auto candidates = detect::list_meeting_app_candidates({}, {}, "app.quelto.desktop");
    auto candidate = [&](const std::string& id) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.id == id; });
    };
    // Shows that the folder really was read. Without this row, the two absences below would also
    // hold for an empty list.
    EXPECT_TRUE(candidate("quelto-test-notes"));
    EXPECT_FALSE(candidate("zoom"));
    EXPECT_FALSE(candidate("firefox-esr"));
}

} // namespace
