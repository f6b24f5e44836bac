/*
 * Pins the access data built for a fixed host, so the results do not depend on the build's service
 * host setting. The manifest test looks at names and order, while the grant tests ask the table
 * what a given window and page address may call. The expected totals follow from the command lists
 * and must be updated whenever a command is added, removed or moved to another window.
 */
#include <gtest/gtest.h>

#include <set>

#include "resources/commands.h"

namespace {

using resources::build_command_authority;

TEST(Manifest, IdentifiersInByteOrder) {
    auto authority = build_command_authority("quelto.app");
    ASSERT_EQ(authority.manifests.size(), 1u);
    const auto& manifest = authority.manifests.at("__app-acl__");
    EXPECT_FALSE(manifest.default_set.has_value());
    // 54 commands with an allow and a deny permission each.
    ASSERT_EQ(manifest.permissions.size(), 108u);
    EXPECT_EQ(manifest.permissions.begin()->first, "allow-agent-skills-install");
    EXPECT_EQ(manifest.permissions.rbegin()->first, "deny-onboarding-status");
    // Returns the identifier that follows the given one in map order, which shows byte ordering
    // between close neighbours such as "start" and "stop".
    auto after = [&](const char* id) { return std::next(manifest.permissions.find(id))->first; };
    EXPECT_EQ(after("allow-audio-start"), "allow-audio-stop");
    EXPECT_EQ(after("allow-dev-snapshot"), "allow-dev-state");
    const auto& share = manifest.permissions.at("allow-app-screen-share-permission");
    EXPECT_EQ(share.allow, std::vector<std::string>{"app_screen_share_permission"});
    const auto& deny = manifest.permissions.at("deny-app-info");
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{"app_info"});
    // The command array is written by hand, so its order is checked separately from the map, which
    // sorts by itself.
    EXPECT_TRUE(std::is_sorted(resources::command_names.begin(), resources::command_names.end()));
}

TEST(Grants, CountsByWindow) {
    auto authority = build_command_authority("quelto.app");
    const auto& table = authority.grants.table();
    std::size_t entries = 0;
    for (const auto& [_, list] : table) entries += list.size();
    // 48 program commands without the development ones, plus 2 main-window and 5 shared shell
    // commands.
    EXPECT_EQ(table.size(), 55u);
    // 50 keys have one window and 5 have two, which makes 60 pairs of key and window; each pair
    // has one local and two remote grants.
    EXPECT_EQ(entries, 180u);
    // Counts the keys a window label can call from the local page. A key counts once, however many
    // grants it holds.
    auto reachable = [&](const char* label) {
        std::size_t n = 0;
        for (const auto& [key, _] : table)
            if (authority.grants.allows(key, label, "quelto-app://localhost/index.html")) ++n;
        return n;
    };
    // 46 program commands, 2 main-window shell commands and 5 shared ones.
    EXPECT_EQ(reachable("main"), 53u);
    // The 2 recorder commands and the 5 shared ones.
    EXPECT_EQ(reachable("recorder"), 7u);
    // Labels without grants reach nothing, and the next check shows that label matching is
    // case-sensitive.
    EXPECT_EQ(reachable("stage-1"), 0u);
    EXPECT_EQ(reachable("Main"), 0u);
    EXPECT_TRUE(authority.denied.table().empty());
}

struct OriginCase {
    const char* url;
    bool allowed;
};

class GrantOrigins : public ::testing::TestWithParam<OriginCase> {};

// Command and window stay fixed on a pair that is granted, so the page address alone decides the
// outcome.
TEST_P(GrantOrigins, MatchLocalAndTheServiceOverHttps) {
    auto authority = build_command_authority("quelto.app");
    EXPECT_EQ(authority.grants.allows("audio_start", "main", GetParam().url), GetParam().allowed) << GetParam().url;
}

// The accepted addresses show that query and fragment are ignored, host case does not matter,
// nested subdomains count and port 443 equals the https default. The refused ones differ in
// scheme, port or host, or carry a user name before the host. The local scheme is accepted only
// with the host localhost.
INSTANTIATE_TEST_SUITE_P(Urls, GrantOrigins,
                         ::testing::Values(OriginCase{"quelto-app://localhost/index.html", true},
                                           OriginCase{"quelto-app://localhost/index.html?to=x", true},
                                           OriginCase{"quelto-app://evil/index.html", false},
                                           OriginCase{"https://quelto.app/", true},
                                           OriginCase{"https://quelto.app/desktop/welcome/", true},
                                           OriginCase{"https://app.quelto.app/x?y#z", true},
                                           OriginCase{"https://a.b.quelto.app/", true},
                                           OriginCase{"https://QUELTO.app/", true},
                                           OriginCase{"https://quelto.app:443/", true},
                                           OriginCase{"https://quelto.app:8443/", false},
                                           OriginCase{"http://quelto.app/", false},
                                           OriginCase{"https://evilquelto.app/", false},
                                           OriginCase{"https://quelto.app.evil.com/", false},
                                           OriginCase{"https://user@quelto.app/", false},
                                           OriginCase{"http://127.0.0.1:8000/", false},
                                           OriginCase{"file:///index.html", false}));

TEST(Grants, WindowSpecificCommands) {
    auto a = build_command_authority("quelto.app");
    // A subdomain address, so these checks go through the remote grants and not the local one.
    const char* url = "https://app.quelto.app/";
    EXPECT_FALSE(a.grants.allows("app_recorder_pin", "main", url));
    EXPECT_TRUE(a.grants.allows("app_recorder_pin", "recorder", url));
    EXPECT_TRUE(a.grants.allows("app_recorder_open", "main", url));
    EXPECT_FALSE(a.grants.allows("app_recorder_open", "recorder", url));
    EXPECT_FALSE(a.grants.allows("audio_start", "recorder", url));
    EXPECT_FALSE(a.grants.allows("plugin:window|internal_toggle_maximize", "recorder", url));
    EXPECT_FALSE(a.grants.allows("plugin:notification|is_permission_granted", "recorder", url));
    EXPECT_TRUE(a.grants.allows("plugin:event|listen", "recorder", url));
    // The dev_ names are real commands that are skipped when grants are built; the plugin keys are
    // in neither shell command list. Both kinds must be refused for both windows.
    for (const char* key : {"dev_log", "dev_state", "dev_card_answer", "dev_deeplink", "dev_simulate", "dev_snapshot",
                            "plugin:window|is_maximized", "plugin:updater|check", "plugin:notification|notify"})
        for (const char* label : {"main", "recorder"}) EXPECT_FALSE(a.grants.allows(key, label, url)) << key;
}

} // namespace
