/*
 * Checks how a link of the application's scheme gets from the desktop into the program: which
 * command lines count as a link, how links are packed into an event payload, and what the desktop
 * entry that starts the program says. The last cases set environment variables to check the folder
 * the entry goes to and the program path it should name.
 */
#include "desktop/deep_link.h"

#include "testing/rig.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view schemes[] = {desktop::deep_link_scheme};

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    // Empty when the command line must not be treated as a link.
    std::optional<std::string> link;
};

class DeepLinkArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(DeepLinkArgs, ForwardsOnlyASingleLinkOfTheScheme) {
    EXPECT_EQ(desktop::deep_link_from_args(GetParam().args, schemes), GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkArgs,
    ::testing::Values(
        ArgsCase{"sign_in_link", {"/usr/bin/quelto", "quelto://auth?code=abc"}, "quelto://auth?code=abc"},
        ArgsCase{"escapes_kept", {"quelto", "quelto://auth?code=a+b%2B"}, "quelto://auth?code=a+b%2B"},
        ArgsCase{"scheme_case_folded", {"quelto", "QUELTO://auth?code=1"}, "quelto://auth?code=1"},
        ArgsCase{"host_case_kept", {"quelto", "quelto://AUTH?code=1"}, "quelto://AUTH?code=1"},
        ArgsCase{"no_argument", {"quelto"}, std::nullopt},
        ArgsCase{"nothing_at_all", {}, std::nullopt},
        ArgsCase{"two_arguments", {"quelto", "quelto://auth?code=1", "quelto://auth?code=2"}, std::nullopt},
        ArgsCase{"web_link", {"quelto", "https://quelto.app/"}, std::nullopt},
        ArgsCase{"scheme_prefix_only", {"quelto", "quelto-app://localhost/"}, std::nullopt},
        ArgsCase{"not_a_url", {"quelto", "--hidden"}, std::nullopt},
        ArgsCase{"empty", {"quelto", ""}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepLinkPayload, IsAJsonListOfTheLinks) {
    std::vector<std::string> links{"quelto://auth?code=\"x\"", "quelto://b"};
    // The quote inside the first link must come out as \" or the payload would not be valid JSON.
    EXPECT_EQ(desktop::deep_link_event_payload(links), R"(["quelto://auth?code=\"x\"","quelto://b"])");
    EXPECT_EQ(desktop::deep_link_event_payload({}), "[]");
}

TEST(HandlerEntry, HiddenHandlerOfTheSchemeStartingTheProgramWithTheLink) {
    auto text = desktop::handler_entry_text("Quelto", "quelto", "/opt/Quelto/quelto-desktop");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Quelto\nExec=/opt/Quelto/quelto-desktop %u\n"
              "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quelto;\n");
}

TEST(HandlerEntry, QuotesAndEscapesThePath) {
    // The path mixes a blank, a percent sign, a dollar, a backslash and a quote. Its backslash and
    // quote become three backslashes and a quote under Exec quoting, then six backslashes and a
    // quote after string escaping.
    auto text = desktop::handler_entry_text("Quelto", "quelto", "/home/a b/100%/$x\\\"y");
    ASSERT_TRUE(text);
    // Exec quoting ("\$", "\\", "\"", "%%") and then string escaping (every "\" doubled).
    EXPECT_NE(text->find("Exec=\"/home/a b/100%%/\\\\$x\\\\\\\\\\\\\"y\" %u\n"), std::string::npos) << *text;
}

TEST(HandlerEntry, RefusesPathsThatCannotStandInAnEntry) {
    // A raw newline would end the Exec line early, and the byte 0xff in the next case is not valid
    // UTF-8.
    EXPECT_FALSE(desktop::handler_entry_text("Quelto", "quelto", "/tmp/new\nline"));
    EXPECT_FALSE(desktop::handler_entry_text("Quelto", "quelto", "/tmp/\xff"));
    EXPECT_FALSE(desktop::handler_entry_text("Quelto", "quelto", ""));
}

struct DirCase {
    const char* name;
    testkit::EnvChanges env;
    std::optional<std::string> dir;
};

class ApplicationsDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(ApplicationsDir, FollowsTheDataHome) {
    testkit::ScopedEnv env(GetParam().env);
    auto dir = desktop::applications_dir();
    // Turns the path into a string so that a missing folder and a wrong one are both compared, and
    // printed, as optionals. A relative XDG_DATA_HOME has to be ignored in favour of HOME, just
    // like an unset one.
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationsDir,
    ::testing::Values(DirCase{"absolute_data_home", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/applications"},
                      DirCase{"relative_data_home", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
                              "/h/.local/share/applications"},
                      DirCase{"unset_data_home", {{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}},
                              "/h/.local/share/applications"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchProgram, NamesTheApplicationImageNotItsMount) {
    {
        // The block keeps this environment from reaching the second half, which needs APPIMAGE
        // unset.
        testkit::ScopedEnv env({{"APPIMAGE", "/home/u/Apps/Quelto.AppImage"}, {"APPDIR", "/tmp/.mount_Quelto"}});
        EXPECT_EQ(desktop::launch_program(), std::filesystem::path("/home/u/Apps/Quelto.AppImage"));
    }
    testkit::ScopedEnv env({{"APPIMAGE", std::nullopt}});
    // Without an image the answer is the running executable, here the test binary itself.
    EXPECT_EQ(desktop::launch_program(), std::filesystem::read_symlink("/proc/self/exe"));
}

} // namespace
