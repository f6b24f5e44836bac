#include "log/log.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/opener.h"
#include "testing/rig.h"
#include "core/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

using EnvMap = std::map<std::string, std::string>;

EnvMap as_map(const Environment& env) { return EnvMap(env.begin(), env.end()); }

// A fake xdg-open first on PATH: records its arguments and environment (NUL-separated).
struct FakeOpener {
    testkit::TempDir dir;

    FakeOpener() {
        std::filesystem::create_directories(dir / "bin");
        auto script = dir / "bin/xdg-open";
        std::string out = (dir / "call").string();
        testkit::write_file(script, "#!/bin/sh\n"
                                    "printf '%s\\0' \"$@\" > '" + out + ".argv'\n"
                                    "env -0 > '" + out + ".env.tmp'\n"
                                    "mv '" + out + ".env.tmp' '" + out + ".env'\n");
        chmod(script.c_str(), 0755);
    }
    std::string bin() const { return (dir / "bin").string(); }

    bool called(std::chrono::milliseconds timeout = 30s) const {
        return testkit::wait_until([&] { return std::filesystem::exists(dir / "call.env"); }, timeout);
    }
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        std::string all = testkit::read_file(dir / "call.argv");
        for (size_t pos = 0, nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1)
            out.push_back(all.substr(pos, nul - pos));
        return out;
    }
    EnvMap env() const {
        EnvMap out;
        std::string all = testkit::read_file(dir / "call.env");
        for (size_t pos = 0, nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1) {
            std::string entry = all.substr(pos, nul - pos);
            auto eq = entry.find('=');
            // Set by the shell itself.
            std::string name = entry.substr(0, eq);
            if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
            out[name] = entry.substr(eq + 1);
        }
        return out;
    }
};

EnvMap process_env() {
    EnvMap out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
        out[name] = entry.substr(eq + 1);
    }
    return out;
}

const std::string image = "/tmp/.mount_x";

Environment appimage_env() {
    return {{"APPDIR", image + "/"},
            {"APPIMAGE", "/home/u/Quelto.AppImage"},
            {"ARGV0", "Quelto.AppImage"},
            {"OWD", "/home/u"},
            {"PATH", image + "/usr/bin:/usr/bin:/bin"},
            {"LD_LIBRARY_PATH", image + "/usr/lib"},
            {"XDG_DATA_DIRS", "/opt/a:" + image},
            {"MIDDLE", "/srv" + image + "/lib"},
            {"GAPS", "/usr/lib::" + image + "/lib"},
            {"PREFIXED", image + "extra/lib"},
            {"GTK_THEME", ""},
            {"HOME", "/home/u"},
            {"GDK_BACKEND", "x11"}};
}

} // namespace

TEST(OpenerEnvironment, OutsideAnImageUnchanged) {
    Environment env = {{"PATH", "/usr/bin"}, {"GTK_THEME", ""}, {"GDK_BACKEND", "x11"}, {"APPDIR", "/tmp/.mount_x"}};
    EXPECT_EQ(opener_environment(env, false), env);
}

TEST(OpenerEnvironment, X11ForcedDropsGdkBackend) {
    Environment env = {{"PATH", "/usr/bin"}, {"GDK_BACKEND", "x11"}};
    EXPECT_EQ(as_map(opener_environment(env, true)), (EnvMap{{"PATH", "/usr/bin"}}));
}

TEST(OpenerEnvironment, ImageEntriesAreRemoved) {
    EXPECT_EQ(as_map(opener_environment(appimage_env(), false)),
              (EnvMap{{"PATH", "/usr/bin:/bin"},
                      {"XDG_DATA_DIRS", "/opt/a"},
                      {"MIDDLE", "/srv/tmp/.mount_x/lib"},
                      {"GAPS", "/usr/lib"},
                      {"PREFIXED", "/tmp/.mount_xextra/lib"},
                      {"HOME", "/home/u"},
                      {"GDK_BACKEND", "x11"}}));
}

TEST(OpenerEnvironment, TrailingSlashesOfAppdirDoNotMatter) {
    Environment one = appimage_env(), two = appimage_env();
    one[0].second = image;
    two[0].second = image + "//";
    EXPECT_EQ(opener_environment(one, true), opener_environment(appimage_env(), true));
    EXPECT_EQ(opener_environment(two, true), opener_environment(appimage_env(), true));
}

TEST(OpenerEnvironment, NonEmptyGtkThemeStays) {
    Environment env = appimage_env();
    env[10].second = "Adwaita";
    EXPECT_EQ(as_map(opener_environment(env, false)).at("GTK_THEME"), "Adwaita");
}

struct NoCleaningCase {
    const char* name;
    Environment env;
};

void PrintTo(const NoCleaningCase& c, std::ostream* os) { *os << c.name; }

class OpenerNoCleaning : public ::testing::TestWithParam<NoCleaningCase> {};

// Without a usable image folder nothing is cleaned: an empty APPDIR would otherwise strip
// PATH and HOME.
TEST_P(OpenerNoCleaning, KeepsEverything) { EXPECT_EQ(opener_environment(GetParam().env, false), GetParam().env); }

INSTANTIATE_TEST_SUITE_P(
    OpenerEnvironment, OpenerNoCleaning,
    ::testing::Values(
        NoCleaningCase{"appdir_without_appimage", {{"APPDIR", image}, {"PATH", image + "/usr/bin:/bin"}}},
        NoCleaningCase{"appimage_without_appdir", {{"APPIMAGE", "/x.AppImage"}, {"PATH", image + "/usr/bin:/bin"}}},
        NoCleaningCase{"empty_appdir", {{"APPDIR", ""}, {"APPIMAGE", "/x"}, {"PATH", "/usr/bin"}, {"HOME", "/h"}}},
        NoCleaningCase{"root_appdir", {{"APPDIR", "/"}, {"APPIMAGE", "/x"}, {"PATH", "/usr/bin"}, {"HOME", "/h"}}},
        NoCleaningCase{"slashes_appdir", {{"APPDIR", "///"}, {"APPIMAGE", "/x"}, {"PATH", "/usr/bin"}}},
        NoCleaningCase{"relative_appdir", {{"APPDIR", "usr"}, {"APPIMAGE", "/x"}, {"PATH", "/usr/bin"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenExternal, StartsXdgOpenWithTheProgramsEnvironment) {
    FakeOpener opener;
    testkit::ScopedEnv env({{"PATH", opener.bin() + ":" + std::getenv("PATH")}, {"GTK_THEME", ""}});
    open_external("https://example.com/a b?x=1");
    ASSERT_TRUE(opener.called());
    EXPECT_EQ(opener.argv(), std::vector<std::string>{"https://example.com/a b?x=1"});
    EXPECT_EQ(opener.env(), process_env());
}

TEST(OpenExternal, InsideAnImageTheOpenerGetsACleanEnvironment) {
    FakeOpener opener;
    testkit::ScopedEnv env({{"APPDIR", image + "/"},
                            {"APPIMAGE", "/home/u/Quelto.AppImage"},
                            {"ARGV0", "Quelto.AppImage"},
                            {"OWD", "/home/u"},
                            {"PATH", opener.bin() + ":" + image + "/usr/bin:/usr/bin:/bin"},
                            {"LD_LIBRARY_PATH", image + "/usr/lib"},
                            {"GTK_THEME", ""}});
    open_external("/home/u/folder");
    ASSERT_TRUE(opener.called());
    EXPECT_EQ(opener.argv(), std::vector<std::string>{"/home/u/folder"});
    EnvMap seen = opener.env();
    EXPECT_EQ(seen.at("PATH"), opener.bin() + ":/usr/bin:/bin");
    for (const char* gone : {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "LD_LIBRARY_PATH", "GTK_THEME"})
        EXPECT_FALSE(seen.contains(gone)) << gone;
    // The program's own environment is untouched.
    EXPECT_STREQ(std::getenv("APPDIR"), (image + "/").c_str());
}

TEST(OpenExternal, ForcedX11IsNotPassedOn) {
    FakeOpener opener;
    testkit::ScopedEnv env({{"PATH", opener.bin() + ":" + std::getenv("PATH")},
                            {"WAYLAND_DISPLAY", "wayland-0"},
                            {"DISPLAY", ":0"},
                            {"GDK_BACKEND", std::nullopt},
                            {"QUELTO_WAYLAND", std::nullopt}});
    ASSERT_TRUE(choose_display_backend());
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
    open_external("https://example.com/");
    ASSERT_TRUE(opener.called());
    EXPECT_FALSE(opener.env().contains("GDK_BACKEND"));
    EXPECT_EQ(opener.env().at("WAYLAND_DISPLAY"), "wayland-0");
}

TEST(OpenExternal, MissingOpenerIsLoggedWithoutCredentialsQueryOrFragment) {
    testkit::TempDir empty;
    testkit::ScopedEnv env(testkit::EnvChanges{{"PATH", empty.path().string()}});
    qlog::Capture capture;
    open_external("https://user:pass@meet.example/j/1?pwd=secret#x");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qlog::Level::warn);
    EXPECT_EQ(records[0].target, target_os);
    EXPECT_EQ(records[0].message, "could not open https://meet.example/j/1");
    ASSERT_TRUE(records[0].field("error"));
    EXPECT_NE(records[0].field("error")->find("No such file or directory"), std::string::npos);
}

TEST(OpenExternal, LogFolderIsCreatedAndOpened) {
    FakeOpener opener;
    testkit::TempDir state;
    testkit::ScopedEnv env({{"PATH", opener.bin() + ":" + std::getenv("PATH")},
                            {"XDG_STATE_HOME", state.path().string()}});
    open_log_dir();
    EXPECT_TRUE(std::filesystem::is_directory(state / "quelto"));
    ASSERT_TRUE(opener.called());
    EXPECT_EQ(opener.argv(), std::vector<std::string>{(state / "quelto").string()});
}

struct LinkCase {
    const char* url;
    const char* opened; // nullptr: refused without opening
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.url; }

class OpenLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OpenLink, OnlyWebAndMailLinksReachTheOpener) {
    if (GetParam().opened) {
        FakeOpener opener;
        testkit::ScopedEnv env(testkit::EnvChanges{{"PATH", opener.bin() + ":" + std::getenv("PATH")}});
        EXPECT_TRUE(open_link(GetParam().url));
        ASSERT_TRUE(opener.called(30s));
        EXPECT_EQ(opener.argv(), std::vector<std::string>{GetParam().opened});
    } else {
        // With no opener on PATH an attempt fails at once and says so: nothing may be tried.
        testkit::TempDir empty;
        testkit::ScopedEnv env(testkit::EnvChanges{{"PATH", empty.path().string()}});
        qlog::Capture capture;
        EXPECT_FALSE(open_link(GetParam().url));
        EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
    }
}

INSTANTIATE_TEST_SUITE_P(OpenExternal, OpenLink,
                         ::testing::Values(LinkCase{"https://example.com/x?y=1", "https://example.com/x?y=1"},
                                           LinkCase{"HTTP://example.com", "http://example.com/"},
                                           LinkCase{"mailto:team@example.com", "mailto:team@example.com"},
                                           LinkCase{"file:///etc/passwd", nullptr}, LinkCase{"about:blank", nullptr},
                                           LinkCase{"ftp://example.com/", nullptr},
                                           LinkCase{"data:text/html,hi", nullptr},
                                           LinkCase{"quelto://auth?code=1", nullptr}, LinkCase{"no url", nullptr}));
