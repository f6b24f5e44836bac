/*
 * Checks that accelerator text is read and written consistently. Each accepted text is parsed,
 * compared with the expected modifier bits and keysym, then written back and compared with one
 * canonical spelling. Refused texts run through a suite of their own, which looks at the error
 * message instead.
 */
#include "desktop/global_shortcuts.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

using desktop::Accelerator;

struct GoodCase {
    const char* name;
    const char* text;
    Accelerator expected;
    // The canonical spelling, not an echo of `text`: "Alt+CmdOrCtrl+n" must come back as
    // "Ctrl+Alt+N", with Ctrl first and the letter in upper case, although the keysym compared is
    // the lower-case XKB_KEY_n.
    const char* written;
};

class AcceleratorParse : public ::testing::TestWithParam<GoodCase> {};

TEST_P(AcceleratorParse, GivesModifiersAndKey) {
    auto parsed = desktop::parse_accelerator(GetParam().text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, GetParam().expected);
    EXPECT_EQ(desktop::accelerator_text(*parsed), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceleratorParse,
    ::testing::Values(
        GoodCase{"ctrl_alt_n", "Ctrl+Alt+N", {desktop::mod_ctrl | desktop::mod_alt, XKB_KEY_n}, "Ctrl+Alt+N"},
        GoodCase{"lower_case_words", "control+alt+m", {desktop::mod_ctrl | desktop::mod_alt, XKB_KEY_m}, "Ctrl+Alt+M"},
        GoodCase{"order_free", "Alt+CmdOrCtrl+n", {desktop::mod_ctrl | desktop::mod_alt, XKB_KEY_n}, "Ctrl+Alt+N"},
        GoodCase{"blanks", " Ctrl + Shift + 5 ", {desktop::mod_ctrl | desktop::mod_shift, XKB_KEY_5}, "Ctrl+Shift+5"},
        GoodCase{"named_key", "Super+F5", {desktop::mod_super, XKB_KEY_F5}, "Super+F5"},
        GoodCase{"named_key_any_case", "Meta+return", {desktop::mod_super, XKB_KEY_Return}, "Super+Return"},
        GoodCase{"plus_key", "Ctrl++", {desktop::mod_ctrl, XKB_KEY_plus}, "Ctrl++"},
        GoodCase{"no_modifier", "F12", {0, XKB_KEY_F12}, "F12"}),
    [](const auto& info) { return std::string(info.param.name); });

class AcceleratorRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(AcceleratorRefused, SaysWhy) {
    auto parsed = desktop::parse_accelerator(GetParam());
    ASSERT_FALSE(parsed);
    // The message has to contain the refused text as it was given, so a reader of the log can tell
    // which shortcut was meant.
    EXPECT_NE(parsed.error().find(GetParam()), std::string::npos) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceleratorRefused,
                         ::testing::Values("", "Ctrl+Alt", "Ctrl+Alt+", "Hyperdrive+N", "Ctrl+NoSuchKey", "Ctrl++N"));

} // namespace
