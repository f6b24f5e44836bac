/*
 * Checks how installed applications and window titles become meeting names: browser recognition,
 * the order of the naming rules, title clean-up, platform names and the list of candidates to
 * offer. The three tables work alike: a case struct feeds one TEST_P body,
 * INSTANTIATE_TEST_SUITE_P supplies the rows, and a PrintTo overload names a row in failure
 * output. The other tests build their input in place. No state is shared, so a row can be added or
 * moved without touching the others. Expected names, ids and row counts are literals, so a change
 * to the catalogue has to be mirrored here.
 */
#include "detect/meeting_apps.h"
#include "detect/meeting_platform.h"
#include "printers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using detect::AppRef;
using detect::InstalledApp;
using detect::MeetingAppCandidate;

// The id is given as an application or process would report it: a bundle id, an executable name or
// a full path.
struct BrowserCase {
    const char* id;
    bool browser;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class BrowserTable : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserTable, MatchesWholeIdsIgnoringAsciiCase) {
    EXPECT_EQ(detect::is_browser_app(GetParam().id), GetParam().browser);
}

// The rows fix three limits of the match. Case and outer blanks do not count, so " chrome.exe" is
// a browser. A path counts by its last part, as with "/usr/lib/firefox-esr/firefox-esr". The id
// must match as a whole, so "chrome.exe.bak" is refused although it begins with a known id, and
// the empty id is no browser.
INSTANTIATE_TEST_SUITE_P(Cases, BrowserTable,
                         ::testing::Values(BrowserCase{"COM.GOOGLE.CHROME", true},
                                           BrowserCase{"Firefox.EXE", true},
                                           BrowserCase{"company.thebrowser.Browser", true},
                                           BrowserCase{"opera.exe", true},
                                           BrowserCase{"firefox", true},
                                           BrowserCase{"google-chrome", true},
                                           BrowserCase{"chrome", true},
                                           BrowserCase{"firefox-esr", true},
                                           BrowserCase{"/usr/lib/firefox-esr/firefox-esr", true},
                                           BrowserCase{"chromium", true},
                                           BrowserCase{" chrome.exe", true},
                                           BrowserCase{"chrome.exe.bak", false},
                                           BrowserCase{"zoom", false},
                                           BrowserCase{"gnome-terminal", false},
                                           BrowserCase{"", false}));

// One application with the custom entries in force; an expected value of nullopt means that no
// rule gave a name.
struct NameCase {
    const char* label;
    InstalledApp app;
    std::vector<AppRef> custom;
    std::optional<std::string> expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class MeetingAppNameTable : public ::testing::TestWithParam<NameCase> {};

// The rules are tried as catalogue, then browser, then custom entries, and the first hit ends the
// search. The rows with two possible answers depend on that order.
TEST_P(MeetingAppNameTable, FirstRuleThatAppliesGivesTheName) {
    const auto& c = GetParam();
    EXPECT_EQ(detect::meeting_app_name(c.app, c.custom), c.expected);
}

// Where two rules could answer, the row shows which one wins: "zoom.exe" is "Zoom" although a
// custom entry says "Mine", and "brave.exe" keeps its own name for the same reason. A browser with
// an empty name falls back to its id, so "msedge.exe" is returned as it stands. Among custom
// entries position decides: for "tool", the entry "TOOL" comes before "tool" and gives "First". An
// empty id is not turned away early; it still matches a custom entry whose id is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeetingAppNameTable,
    ::testing::Values(
        NameCase{"catalogue id in other case", {"MS-Teams.exe", "teams"}, {}, "Microsoft Teams"},
        NameCase{"catalogue row order", {"com.bytedance.macos.feishu", "Feishu"}, {}, "Lark"},
        NameCase{"browser with its own name", {"msedge.exe", "Edge"}, {}, "Edge"},
        NameCase{"browser without a name", {"msedge.exe", ""}, {}, "msedge.exe"},
        NameCase{"custom id in other case", {"My.Meet", "x"}, {{"my.meet", "My Meetings"}}, "My Meetings"},
        NameCase{"first custom entry wins",
                 {"tool", "x"},
                 {{"other", "Other"}, {"TOOL", "First"}, {"tool", "Second"}},
                 "First"},
        NameCase{"catalogue before custom", {"zoom.exe", "x"}, {{"zoom.exe", "Mine"}}, "Zoom"},
        NameCase{"browser before custom", {"brave.exe", "Brave"}, {{"brave.exe", "Mine"}}, "Brave"},
        NameCase{"linux name of a meeting application", {"zoom", "zoom client"}, {}, "Zoom"},
        NameCase{"linux path of a meeting application", {"/usr/bin/teams-for-linux", ""}, {}, "Microsoft Teams"},
        NameCase{"known native before custom", {"slack", "x"}, {{"SLACK", "Mine"}}, "Slack"},
        NameCase{"known webex id", {"com.cisco.webex", ""}, {}, "Webex"},
        NameCase{"linux browser with its own name", {"firefox-esr", "Firefox ESR"}, {}, "Firefox ESR"},
        NameCase{"linux browser without a name", {"chromium", ""}, {}, "chromium"},
        NameCase{"unknown linux name", {"gnome-terminal", "Terminal"}, {}, std::nullopt},
        NameCase{"blanks around a known name", {"zoom.exe ", "z"}, {}, "Zoom"},
        NameCase{"upper-case suffix is no known name", {"TOOL.EXE", "x"}, {{"tool", "Tool"}}, std::nullopt},
        NameCase{"empty id", {"", "x"}, {{"", "Blank"}}, "Blank"}));

// The settings record of the application is its own type; app_refs views any record with
// `id` and `name` texts.
struct SettingsApp {
    std::string id;
    std::string name;
};

TEST(MeetingAppName, TakesTheSettingsRecordThroughAppRefs) {
    // A named local, so that its strings stay alive while the views made by app_refs are in use.
    const std::vector<SettingsApp> custom{{"element", "Element"}};
    EXPECT_EQ(detect::meeting_app_name({"Element", "element"}, detect::app_refs(custom)), "Element");
}

// Both lists are pinned by length and by sample rows, so adding, dropping or reordering an entry
// has to be a deliberate change. Order carries meaning because the first matching row gives the
// name.
TEST(Catalogue, HoldsTheFixedRowsInOrder) {
    const auto rows = detect::meeting_app_catalogue();
    // ASSERT rather than EXPECT: on a wrong size the test stops here, before front(), back() and
    // rows[7] could read outside the list.
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.front().id, "us.zoom.xos");
    // Ids are stored in their own mixed case; ignoring case is left to the comparison.
    EXPECT_EQ(rows[7].id, "Cisco-Systems.Spark");
    EXPECT_EQ(rows.back().name, "Mattermost");
    const auto browsers = detect::browser_app_ids();
    ASSERT_EQ(browsers.size(), 13u);
    EXPECT_EQ(browsers.front(), "com.google.Chrome");
    EXPECT_EQ(browsers.back(), "opera.exe");
}

// A title of nullopt stands for a window without a title, while an expected nullopt means that the
// cleaned text says nothing about the meeting.
struct TitleCase {
    const char* label;
    std::optional<std::string> title;
    std::optional<std::string> expected;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.label; }

class TitleTable : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleTable, CleansMeetingWindowTitles) {
    EXPECT_EQ(detect::strip_browser_title_suffix(GetParam().title), GetParam().expected);
}

// Joins whole pieces, so times counts characters and not bytes when the piece is a multi-byte
// character. Zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleTable,
    ::testing::Values(
        TitleCase{"no title", std::nullopt, std::nullopt},
        TitleCase{"repeated chrome suffix", "Weekly sync - Google Chrome - Google Chrome", "Weekly sync"},
        TitleCase{"em dash chrome suffix", "Plan \u2014 Google Chrome", "Plan"},
        TitleCase{"edge suffix", "Plan - Microsoft Edge", "Plan"},
        TitleCase{"chrome removed before edge", "Plan - Microsoft Edge - Google Chrome", "Plan"},
        TitleCase{"edge removed after chrome only once", "Plan - Google Chrome - Microsoft Edge",
                  "Plan - Google Chrome"},
        // Window names of the Linux browsers as they show a Meet call and other pages.
        TitleCase{"chromium meet code", "Meet - abc-defg-hij - Chromium", std::nullopt},
        TitleCase{"chromium page", "Design review - Chromium", "Design review"},
        TitleCase{"firefox em dash", "Meet - Design review \u2014 Mozilla Firefox", "Design review"},
        TitleCase{"firefox meet code", "Meet - abc-defg-hij \u2014 Mozilla Firefox", std::nullopt},
        TitleCase{"firefox hyphen", "Design review - Mozilla Firefox", "Design review"},
        TitleCase{"firefox private em dash", "Standup \u2014 Mozilla Firefox Private Browsing", "Standup"},
        TitleCase{"firefox private hyphen", "Standup - Mozilla Firefox Private Browsing", "Standup"},
        TitleCase{"brave", "Standup - Brave", "Standup"},
        TitleCase{"vivaldi", "Standup - Vivaldi", "Standup"},
        TitleCase{"opera", "Standup - Opera", "Standup"},
        TitleCase{"browser name alone inside stays", "Chromium - Notes", "Chromium - Notes"},
        TitleCase{"unicode white space around", "\u3000Standup - Google Chrome\u00a0", "Standup"},
        TitleCase{"bare meeting code after meet prefix", "  Meet - abc-defg-hij  ", std::nullopt},
        TitleCase{"en dash meet prefix", "Meet \u2013 Design review", "Design review"},
        TitleCase{"meet prefix removed once", "Meet - Meet - Review", "Meet - Review"},
        TitleCase{"generic name", "Zoom Meeting", std::nullopt},
        TitleCase{"generic name in capitals", "MICROSOFT TEAMS", std::nullopt},
        TitleCase{"generic name after prefix", "Meet - Google Meet - Google Chrome", std::nullopt},
        TitleCase{"upper-case code is a title", "ABC-DEFG-HIJ", "ABC-DEFG-HIJ"},
        TitleCase{"code with a digit is a title", "abc-defg-hi1", "abc-defg-hi1"},
        TitleCase{"white space only", " \t ", std::nullopt},
        TitleCase{"suffix needs its blank after trimming", " - Google Chrome", "- Google Chrome"},
        TitleCase{"cut to 80 code points", repeat("\u00e9", 100), repeat("\u00e9", 80)},
        TitleCase{"80 code points unchanged", repeat("a", 80), repeat("a", 80)}));

TEST(Platform, DisplayNames) {
    using detect::MeetingPlatform;
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Zoom), "Zoom");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::GoogleMeet), "Google Meet");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Teams), "Microsoft Teams");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Slack), "Slack");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Discord), "Discord");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Webex), "Webex");
    EXPECT_EQ(detect::platform_display_name(MeetingPlatform::Web), "Web");
    // The number itself matters, because build_meeting_window takes its platform hint as a small
    // integer: 6 selects Web there and 1 selects GoogleMeet.
    EXPECT_EQ(static_cast<int>(MeetingPlatform::Web), 6);
}

// Runs all filters, the sort and the recent flag over one list, so that their interplay is covered
// too. Nine of the nineteen rows drop out and ten remain.
TEST(Candidates, FilterSortAndFlag) {
    // The order of the rows is part of the test: "b-term" stands before "a-term" and "notes"
    // before "note", so that the sort has something to keep and something to change.
    const std::vector<InstalledApp> installed{
        {"zed", "Zed"},
        {"obsidian", "Obsidian"},
        {"org.gnome.Calculator", "Calculator"},
        {"Obsidian", "Obsidian copy"},       // same id in other case: the first stays
        {"ZOOM.EXE", "Zoom"},                // catalogued
        {"firefox.exe", "Firefox"},          // browser
        {"firefox-esr", "Firefox ESR"},      // browser by its Linux name
        {"zoom", "Zoom"},                    // meeting application by its Linux name
        {"App.Quelto.Desktop", "Quelto"},    // the program itself
        {"my.custom", "Custom"},             // already added
        {"", "No id"},
        {"noname", ""},
        {"b-term", "Terminal"},
        {"Audacity", "Audacity"},
        {"ardour", "ardour"},
        {"notes", "Notes"},
        {"note", "Note"},
        {"elan", "\u00c9lan"},
        {"a-term", "Terminal"},
    };
    const std::vector<AppRef> custom{{"MY.CUSTOM", "Custom"}};
    // Recent ids match in any case. "somewhere.else" is not installed and must not create a row,
    // and the second spelling of "Audacity" must not list the application twice.
    const std::vector<std::string> recent{"somewhere.else", "audacity", "ORG.GNOME.CALCULATOR",
                                          "Audacity"};

    // The last argument is the program's own id, given in another case than in the installed list,
    // so the exclusion has to ignore case as well.
    const auto got = detect::list_meeting_app_candidates(installed, custom, recent, "app.quelto.desktop");

    const std::vector<MeetingAppCandidate> expected{
        {"Audacity", "Audacity", true},
        {"org.gnome.Calculator", "Calculator", true},
        {"ardour", "ardour", false},
        {"note", "Note", false},
        {"notes", "Notes", false},
        {"obsidian", "Obsidian", false},
        {"b-term", "Terminal", false},
        {"a-term", "Terminal", false},
        {"zed", "Zed", false},
        {"elan", "\u00c9lan", false},
    };
    EXPECT_EQ(got, expected);
}

// Order is by bytes of the lower-cased UTF-8 text and not by the rules of a language, which is why
// both accented names come after "zebra".
TEST(Candidates, NamesCompareAfterFullLowerCasing) {
    // Raw bytes put "Zebra" before "apple", and "\u00c4" (C3 84) before "\u00e1" (C3 A1);
    // lower-cased, "\u00e4" is C3 A4 and sorts after "\u00e1".
    const std::vector<InstalledApp> installed{
        {"umlaut", "\u00c4b"}, {"zebra", "Zebra"}, {"acute", "\u00e1a"}, {"apple", "apple"}};
    const auto got = detect::list_meeting_app_candidates(installed, {}, {}, "self");
    // Only the ids are collected; they are plain ASCII, so a failure message shows the order
    // without accented text.
    std::vector<std::string> ids;
    for (const auto& row : got)
        ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"apple", "zebra", "acute", "umlaut"}));
}

// Candidates come from installed rows alone; the program's own id given here serves as a filter
// and adds nothing.
TEST(Candidates, NothingInstalledGivesNothing) {
    EXPECT_TRUE(detect::list_meeting_app_candidates(std::span<const InstalledApp>{}, {}, {}, "x").empty());
}

} // namespace
