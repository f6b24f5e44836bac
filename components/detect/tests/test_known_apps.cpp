/*
 * Checks how the many spellings of an application id are reduced to one canonical id, and what is
 * then looked up with it. The first table covers the reduction alone; the later tests pass raw and
 * canonical ids to the lookups and expect the same rows, keys and platforms for both. Unknown ids
 * are no error: they come back without a match, and their platform is the general web one.
 */
#include "detect/known_apps.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

using detect::MeetingPlatform;

struct NormalizeCase {
    std::string id;
    std::string expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, GivesTheCanonicalId) {
    const auto got = detect::normalize_app_id(GetParam().id);
    EXPECT_EQ(got, GetParam().expected);
    // Callers may normalise an id that is already canonical, so a second pass must change nothing,
    // for unknown ids too.
    EXPECT_EQ(detect::normalize_app_id(got), got) << "a canonical id is its own normal form";
}

// White space is trimmed, the part after the last slash or backslash is taken, then ".exe" and
// after it ".desktop" are cut off. That order is why "zoom.desktop.exe" resolves but
// "zoom.exe.desktop" does not. The suffix is compared exactly, so "ZOOM.EXE" stays, although
// "ZoomLinux" is found despite its capitals. When the shortened name is no known alias the id is
// returned with its path and suffix intact, as with "foo/" and "org.mozilla.firefox.desktop".
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTable,
    ::testing::Values(NormalizeCase{"Zoom.exe", "us.zoom.xos"}, NormalizeCase{"zoom", "us.zoom.xos"},
                      NormalizeCase{"/usr/bin/zoom", "us.zoom.xos"}, NormalizeCase{"zoomlinux", "us.zoom.xos"},
                      NormalizeCase{"C:\\Program Files\\Zoom\\bin\\Zoom.exe", "us.zoom.xos"},
                      NormalizeCase{"/usr/share/applications/google-chrome.desktop", "com.google.Chrome"},
                      NormalizeCase{"teams-for-linux.desktop", "com.microsoft.teams2"},
                      NormalizeCase{"Firefox", "org.mozilla.firefox"},
                      NormalizeCase{"firefox-esr", "org.mozilla.firefox"},
                      NormalizeCase{"google-chrome-beta", "com.google.Chrome"},
                      NormalizeCase{"opera-beta", "com.operasoftware.OperaNext"},
                      NormalizeCase{"  com.slack.Slack \t", "com.slack.Slack"},
                      NormalizeCase{"ZOOM.EXE", "ZOOM.EXE"},
                      NormalizeCase{"zoom.desktop.exe", "us.zoom.xos"},
                      NormalizeCase{"zoom.exe.desktop", "zoom.exe.desktop"},
                      NormalizeCase{"org.mozilla.firefox.desktop", "org.mozilla.firefox.desktop"},
                      NormalizeCase{"gnome-terminal", "gnome-terminal"}, NormalizeCase{"", ""},
                      NormalizeCase{"foo/", "foo/"}, NormalizeCase{".exe", ".exe"},
                      NormalizeCase{"x.exe.exe", "x.exe.exe"},
                      NormalizeCase{" /opt/Zoom/ZoomLinux ", "us.zoom.xos"}));

TEST(KnownApps, TableHoldsNativeAppsThenBrowsersOnce) {
    const auto rows = detect::known_apps();
    ASSERT_EQ(rows.size(), 39u);
    std::set<std::string_view> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 0 to 9 are native apps and rows 10 to 38 browsers, so a new native app has to go
        // before the browsers and moves this limit.
        EXPECT_EQ(rows[i].is_browser, i >= 10) << rows[i].id;
        // The insert reports false for an id that is already in the set, which exposes duplicate
        // rows.
        EXPECT_TRUE(ids.insert(rows[i].id).second) << rows[i].id;
    }
    EXPECT_EQ(rows[0].id, "us.zoom.xos");
    EXPECT_EQ(rows[38].id, "app.zen-browser.zen");
}

TEST(KnownApps, FindByRawOrCanonicalId) {
    const auto* chrome = detect::find_known_app("/usr/bin/google-chrome-stable");
    // A missing row gives a null pointer, so the test stops here before reading through it.
    ASSERT_NE(chrome, nullptr);
    EXPECT_EQ(chrome->id, "com.google.Chrome");
    EXPECT_TRUE(chrome->is_browser);
    const auto* teams = detect::find_known_app("com.microsoft.teams");
    ASSERT_NE(teams, nullptr);
    EXPECT_FALSE(teams->is_browser);
    EXPECT_EQ(detect::find_known_app("gnome-terminal"), nullptr);
    // Follows from the normal form: this spelling is left unchanged and so matches no row.
    EXPECT_EQ(detect::find_known_app("ZOOM.EXE"), nullptr);
}

// The platform is Web for browsers and for unknown ids alike; only the missing key tells the two
// apart.
struct KeyCase {
    std::string id;
    std::optional<std::string_view> key;
    MeetingPlatform platform;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, KeyAndPlatform) {
    // Despite the function's name the result is a key: a short service word such as "teams" for
    // native apps, the canonical id for browsers.
    EXPECT_EQ(detect::app_display_name(GetParam().id), GetParam().key);
    EXPECT_EQ(detect::app_meeting_platform(GetParam().id), GetParam().platform);
}

// Several ids share one key, as the three Webex rows show. "google-chrome" is first reduced to
// "com.google.Chrome", which is then its key, while "gnome-terminal" and the empty id have none.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTable,
    ::testing::Values(KeyCase{"msteams", "teams", MeetingPlatform::Teams},
                      KeyCase{"com.microsoft.teams", "teams", MeetingPlatform::Teams},
                      KeyCase{"Cisco-Systems.Spark", "webex", MeetingPlatform::Webex},
                      KeyCase{"com.cisco.webexmeetingsapp", "webex", MeetingPlatform::Webex},
                      KeyCase{"ciscocollabhost", "webex", MeetingPlatform::Webex},
                      KeyCase{"zoom", "zoom", MeetingPlatform::Zoom},
                      KeyCase{"com.hnc.Discord", "discord", MeetingPlatform::Discord},
                      KeyCase{"slack-desktop", "slack", MeetingPlatform::Slack},
                      KeyCase{"google-chrome", "com.google.Chrome", MeetingPlatform::Web},
                      KeyCase{"com.apple.Safari", "com.apple.Safari", MeetingPlatform::Web},
                      KeyCase{"firefox-esr", "org.mozilla.firefox", MeetingPlatform::Web},
                      KeyCase{"gnome-terminal", std::nullopt, MeetingPlatform::Web},
                      KeyCase{"", std::nullopt, MeetingPlatform::Web}));

} // namespace
