#include "core/paths.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace quelto;

namespace {

std::string user_database_home() { return getpwuid(getuid())->pw_dir; }

struct PathCase {
    const char* name;
    testkit::EnvChanges env;
    std::string log_dir, settings_file, data_dir;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

using testkit::unset;

} // namespace

class XdgPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(XdgPaths, FollowTheBaseDirectoryRules) {
    testkit::EnvChanges env = {{"HOME", unset},
                               {"XDG_STATE_HOME", unset},
                               {"XDG_CONFIG_HOME", unset},
                               {"XDG_DATA_HOME", unset}};
    for (const auto& [k, v] : GetParam().env) env[k] = v;
    testkit::ScopedEnv scoped(env);
    std::string home = user_database_home();
    auto expand = [&](std::string s) { return s.starts_with("~") ? home + s.substr(1) : s; };
    EXPECT_EQ(log_dir(), std::filesystem::path(expand(GetParam().log_dir)));
    EXPECT_EQ(settings_file_path(), std::filesystem::path(expand(GetParam().settings_file)));
    EXPECT_EQ(app_data_dir(), std::filesystem::path(expand(GetParam().data_dir)));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, XdgPaths,
    ::testing::Values(
        PathCase{"xdg_set",
                 {{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
                 "/s/quelto",
                 "/c/app.quelto.desktop/settings.json",
                 "/d/app.quelto.desktop"},
        PathCase{"home_only",
                 {{"HOME", "/h"}},
                 "/h/.local/state/quelto",
                 "/h/.config/app.quelto.desktop/settings.json",
                 "/h/.local/share/app.quelto.desktop"},
        PathCase{"xdg_empty",
                 {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
                 "/h/.local/state/quelto",
                 "/h/.config/app.quelto.desktop/settings.json",
                 "/h/.local/share/app.quelto.desktop"},
        PathCase{"xdg_relative_ignored",
                 {{"HOME", "/h"}, {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "./c"}, {"XDG_DATA_HOME", "d/"}},
                 "/h/.local/state/quelto",
                 "/h/.config/app.quelto.desktop/settings.json",
                 "/h/.local/share/app.quelto.desktop"},
        PathCase{"home_empty_uses_user_database",
                 {{"HOME", ""}},
                 "~/.local/state/quelto",
                 "~/.config/app.quelto.desktop/settings.json",
                 "~/.local/share/app.quelto.desktop"},
        PathCase{"home_unset_uses_user_database",
                 {},
                 "~/.local/state/quelto",
                 "~/.config/app.quelto.desktop/settings.json",
                 "~/.local/share/app.quelto.desktop"}),
    [](const auto& info) { return std::string(info.param.name); });
