/*
 * Checks how the interface language is chosen and how texts are looked up. The parameterised cases
 * set the four locale variables and run ui_language on a fresh AppState, so they exercise the
 * environment path, while a separate test stores a setting and shows that it wins. The remaining
 * tests call ui_lang_code and ui_text directly, then walk the whole text table to compare the
 * languages with English. The environment cases depend on a new AppState having no stored
 * language.
 */
#include "core/app_state.h"
#include "testing/rig.h"
#include "core/ui_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace quelto;

namespace {

using testkit::unset;

// An empty string and an absent variable are different inputs here, which is why the fields are
// optionals.
struct LangCase {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LangCase. Quoting the values keeps a set but empty variable ("") apart from unset in a failure
// message.
void PrintTo(const LangCase& c, std::ostream* os) {
    auto show = [](const std::optional<std::string>& v) { return v ? '"' + *v + '"' : std::string("unset"); };
    *os << "LANGUAGE=" << show(c.language) << " LC_ALL=" << show(c.lc_all) << " LC_MESSAGES=" << show(c.lc_messages)
        << " LANG=" << show(c.lang);
}

// Returns a set, so word order and repeats do not matter: "{title} starts in {n} min" and the
// Korean text that puts {n} first both give {n} and {title}. Only lowercase names match; a
// placeholder such as {appName} would go unnoticed.
std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> out;
    // The regex iterators point into this string, so it needs a name that outlives the loop.
    std::string s(text);
    std::regex brace(R"(\{[a-z]+\})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), brace); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

} // namespace

class UiLanguage : public ::testing::TestWithParam<LangCase> {};

TEST_P(UiLanguage, FromTheEnvironment) {
    const auto& c = GetParam();
    // All four variables are passed, absent ones included, so that the locale of the machine
    // running the tests does not decide a case.
    testkit::ScopedEnv env({{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}});
    AppState state;
    EXPECT_EQ(ui_language(state), c.expected);
}

// The first candidate alone decides. ":vi" starts with an empty piece and gives "en", not "vi";
// "en_US:ja" stays "en" although Japanese follows. An empty or non-UTF-8 LANGUAGE is skipped, so
// the next variable counts. "VI_VN" works because environment values are lowercased first, and
// "vie" fails because the whole subtag has to match.
INSTANTIATE_TEST_SUITE_P(
    UiText, UiLanguage,
    ::testing::Values(LangCase{unset, unset, unset, "ja_JP.UTF-8", "ja"}, LangCase{"vi:en", unset, unset, unset, "vi"},
                      LangCase{":vi", unset, unset, unset, "en"}, LangCase{"", "ko_KR.UTF-8", unset, unset, "ko"},
                      LangCase{unset, unset, unset, "C", "en"}, LangCase{unset, unset, unset, "POSIX", "en"},
                      LangCase{unset, unset, unset, "VI_VN", "vi"}, LangCase{unset, unset, unset, "zh_TW.UTF-8", "zh"},
                      LangCase{unset, unset, unset, "pt_BR", "en"}, LangCase{unset, unset, unset, "vie", "en"},
                      LangCase{unset, unset, unset, unset, "en"},
                      LangCase{unset, unset, "ja_JP.UTF-8", "ko_KR.UTF-8", "ja"},
                      LangCase{unset, "zh_CN@pinyin", "ja_JP", "ko_KR", "zh"},
                      LangCase{"en_US:ja", "ja_JP.UTF-8", unset, unset, "en"},
                      LangCase{"", "", "", "ko_KR.UTF-8", "ko"},
                      LangCase{"\xff", unset, unset, "vi_VN", "vi"}));

TEST(UiText, StoredLanguageWinsUnchanged) {
    testkit::ScopedEnv env({{"LANGUAGE", "ja"}, {"LANG", "ja_JP.UTF-8"}});
    AppState state;
    // The lock guard is a temporary that ends with this statement, so ui_language can take the
    // lock on the next line.
    state.settings_state.lock()->lang = "vi";
    EXPECT_EQ(ui_language(state), "vi");
    state.settings_state.lock()->lang = "VI";
    EXPECT_EQ(ui_language(state), "VI");
    EXPECT_EQ(ui_text("VI", "back"), "Back"); // the reduction is case-sensitive
    state.settings_state.lock()->lang = "";
    // A stored empty string still counts as a setting, so the Japanese environment is not
    // consulted.
    EXPECT_EQ(ui_language(state), "");
    EXPECT_EQ(ui_text("", "back"), "Back");
}

TEST(UiText, LangCodes) {
    EXPECT_EQ(ui_lang_code("zh-Hans-CN"), "zh");
    EXPECT_EQ(ui_lang_code("ja_JP"), "ja");
    EXPECT_EQ(ui_lang_code("ko"), "ko");
    EXPECT_EQ(ui_lang_code("vie"), "en");
    EXPECT_EQ(ui_lang_code("VI"), "en");
    EXPECT_EQ(ui_lang_code(""), "en");
    EXPECT_EQ(ui_lang_code("de-DE"), "en");
}

TEST(UiText, Lookup) {
    EXPECT_EQ(ui_text("zh-Hans-CN", "quit"), "退出 Quelto");
    EXPECT_EQ(ui_text("vi", "left"), "còn {t}");
    EXPECT_EQ(ui_text("ja", "left"), "残り {t}");
    EXPECT_EQ(ui_text("en", "connect_calendar"), "Connect a calendar\u2026");
    EXPECT_EQ(ui_text("ko", "update_to"), "{v}(으)로 업데이트 후 다시 시작");
    EXPECT_EQ(ui_text("en", "card_updLatestBody"), "You are on the latest version, {version}.");
    // Keys match exactly, including case: "Back" is not "back", and an unknown key gives an empty
    // text, not the key itself.
    EXPECT_EQ(ui_text("en", "Back"), "");
    EXPECT_EQ(ui_text("en", "card_soonbody"), "");
    EXPECT_EQ(ui_text("en", "nothing"), "");
}

// Every key has a text in every language, with the same placeholders.
TEST(UiText, TableIsComplete) {
    const char* keys[] = {"back", "bot_going", "connect_calendar", "download_done", "download_failed", "forward",
                          "hours_mins", "in", "left", "mins", "open", "permissions", "quit", "record", "recording",
                          "reload", "settings", "show_logs", "stop", "summary_ready", "upcoming", "update_check",
                          "update_checking", "update_failed", "update_installing", "update_latest", "update_to",
                          "card_askAccess", "card_body", "card_bodyAccess", "card_end", "card_endBody",
                          "card_endBodyNoApp", "card_finish", "card_go", "card_join", "card_keep", "card_later",
                          "card_ok", "card_prepare", "card_sendBot", "card_sendBotTip", "card_soon", "card_soonBody",
                          "card_soonBodyNoApp", "card_start", "card_startT", "card_upd", "card_updBody",
                          "card_updFailed", "card_updFailedBody", "card_updGo", "card_updLater", "card_updLatest",
                          "card_updLatestBody"};
    // The same number is asserted beside the table in ui_text.cpp. With 55 distinct keys that are
    // each found in a table of 55 rows, no row is left out, so a new text has to be added in both
    // places.
    ASSERT_EQ(std::size(keys), 55u);
    for (const char* key : keys) {
        auto english = placeholders(ui_text("en", key));
        for (const char* lang : {"en", "vi", "ja", "ko", "zh"}) {
            // A row with fewer than five texts still compiles and leaves the last ones empty; this
            // line catches that, and also a key that is not in the table.
            EXPECT_FALSE(ui_text(lang, key).empty()) << key << " " << lang;
            EXPECT_EQ(placeholders(ui_text(lang, key)), english) << key << " " << lang;
        }
    }
}
