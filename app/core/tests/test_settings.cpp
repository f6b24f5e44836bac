#include "core/app_state.h"
#include "log/log.h"
#include "core/names.h"
#include "testing/rig.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

const std::string default_text = R"({
  "lang": null,
  "last_path": null,
  "detect_meetings": true,
  "onboarded": false,
  "ignored_apps": [],
  "custom_apps": [],
  "recent_mic_apps": [],
  "detect_delay_secs": 3,
  "respect_focus": true,
  "remind_before_mins": 1,
  "floating_recorder": false,
  "backup_days": 7,
  "auto_update": true,
  "notify_summary": true,
  "menu_bar_title": true,
  "show_in_dock": true,
  "show_tray": true,
  "auto_join": false,
  "call_audio": "meeting_apps",
  "auto_notes": false,
  "capture_shared_screens": false,
  "keep_raw_mic": false,
  "aec_engine": "dtln"
})";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Settings changed_settings() {
    Settings s = default_settings();
    s.lang = "vi";
    s.last_path = "/notes/42?tab=1";
    s.onboarded = true;
    s.ignored_apps = {"zoom", "Teams"};
    s.custom_apps = {{"com.example.Meet", "Example Meet"}, {"x", "Ünïcode 会议"}};
    s.recent_mic_apps = {"a"};
    s.detect_delay_secs = 4294967295u;
    s.backup_days = 0;
    s.call_audio = "system";
    s.aec_engine = "localvqe14";
    s.keep_raw_mic = true;
    return s;
}

} // namespace

TEST(Settings, DefaultFileIsByteExact) {
    std::string text = serialize_settings(default_settings());
    EXPECT_EQ(text, default_text);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24); // 25 lines, no final newline
}

TEST(Settings, NonEmptyArraysAndCustomAppsLayout) {
    Settings s = default_settings();
    s.ignored_apps = {"zoom"};
    s.custom_apps = {{"x", "X"}};
    std::string text = serialize_settings(s);
    EXPECT_NE(text.find("  \"ignored_apps\": [\n    \"zoom\"\n  ],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"custom_apps\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"X\"\n    }\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(serialize_custom_apps(s.custom_apps), "[\n    {\n      \"id\": \"x\",\n      \"name\": \"X\"\n    }\n  ]");
}

TEST(Settings, StringEscapes) {
    Settings s = default_settings();
    s.lang = std::string("q\"b\\s\tt\x01u\né/\b\f\r");
    std::string text = serialize_settings(s);
    EXPECT_NE(text.find(R"("lang": "q\"b\\s\tt\u0001u\né/\b\f\r",)"), std::string::npos) << text;
    auto back = deserialize_settings(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lang, s.lang);
}

TEST(Settings, RoundTrip) {
    Settings s = changed_settings();
    auto back = deserialize_settings(serialize_settings(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

struct ReadCase {
    const char* name;
    std::string text;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RejectedSettings : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RejectedSettings, GiveDefaults) {
    EXPECT_FALSE(deserialize_settings(GetParam().text)) << GetParam().text;
    testkit::TempDir dir;
    testkit::write_file(dir / "settings.json", GetParam().text);
    LoadedSettings loaded = read_settings_file(dir / "settings.json");
    EXPECT_TRUE(loaded.rejected);
    EXPECT_EQ(loaded.settings, default_settings());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RejectedSettings,
    ::testing::Values(
        ReadCase{"negative", R"({"lang":"vi","detect_delay_secs":-1})"},
        ReadCase{"fraction", R"({"lang":"vi","detect_delay_secs":3.0})"},
        ReadCase{"exponent", R"({"detect_delay_secs":3e0})"},
        ReadCase{"too_large", R"({"backup_days":4294967296})"},
        ReadCase{"huge", R"({"backup_days":184467440737095516160})"},
        ReadCase{"integer_as_string", R"({"remind_before_mins":"1"})"},
        ReadCase{"null_boolean", R"({"lang":"vi","onboarded":null})"},
        ReadCase{"number_as_boolean", R"({"show_tray":1})"},
        ReadCase{"lang_number", R"({"lang":5})"},
        ReadCase{"call_audio_null", R"({"call_audio":null})"},
        ReadCase{"list_with_number", R"({"ignored_apps":["zoom",1]})"},
        ReadCase{"list_not_array", R"({"recent_mic_apps":"zoom"})"},
        ReadCase{"duplicate_key", R"({"lang":"vi","lang":"ja"})"},
        ReadCase{"duplicate_unknown_key", R"({"x":1,"x":1})"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}"},
        ReadCase{"line_comment", "{// note\n}"},
        ReadCase{"block_comment", R"({/* c */"lang":"vi"})"},
        ReadCase{"trailing_comma", R"({"lang":"vi",})"},
        ReadCase{"trailing_comma_in_list", R"({"ignored_apps":["a",]})"},
        ReadCase{"text_after_document", "{}\nx"},
        ReadCase{"two_documents", "{}{}"},
        ReadCase{"custom_app_without_name", R"({"custom_apps":[{"id":"x"}]})"},
        ReadCase{"custom_app_repeated_member", R"({"custom_apps":[{"id":"x","name":"X","id":"y"}]})"},
        ReadCase{"custom_app_three_strings", R"({"custom_apps":[["x","X","more"]]})"},
        ReadCase{"custom_app_one_string", R"({"custom_apps":[["x"]]})"},
        ReadCase{"custom_app_number_name", R"({"custom_apps":[{"id":"x","name":2}]})"},
        ReadCase{"array_too_long", "[null,null,true,false,[],[],[],3,true,1,false,7,true,true,true,true,"
                                       "true,false,\"system\",false,false,false,\"dtln\",1]"},
        ReadCase{"array_wrong_type", R"([null,null,"yes"])"},
        ReadCase{"array_duplicate_in_custom_app", R"([null,null,true,false,[],[{"id":"a","name":"b","name":"c"}]])"},
        ReadCase{"too_deep", R"({"x":)" + nested(128) + "}"},
        ReadCase{"invalid_utf8", "{\"lang\":\"\xC3\x28\"}"},
        ReadCase{"lone_surrogate", R"({"lang":"\ud800"})"},
        ReadCase{"raw_control_character", "{\"lang\":\"a\x01\"}"},
        ReadCase{"string_document", R"("settings")"},
        ReadCase{"empty", ""},
        ReadCase{"truncated", default_text.substr(0, 200)}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptCase {
    const char* name;
    std::string text;
    Settings expected;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

Settings with(auto change) {
    Settings s = default_settings();
    change(s);
    return s;
}

class AcceptedSettings : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedSettings, Read) {
    auto read = deserialize_settings(GetParam().text);
    ASSERT_TRUE(read) << GetParam().text;
    EXPECT_EQ(*read, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AcceptedSettings,
    ::testing::Values(
        AcceptCase{"empty_object", "{}", default_settings()},
        AcceptCase{"one_member", R"({"lang":"vi"})", with([](Settings& s) { s.lang = "vi"; })},
        AcceptCase{"null_lang", R"({"lang":null,"last_path":"/x"})", with([](Settings& s) { s.last_path = "/x"; })},
        AcceptCase{"surrounding_whitespace", " \t\r\n{}\n\n\r\n\t ", default_settings()},
        AcceptCase{"unknown_members", R"({"future":{"a":[1,{"b":null}],"a":2},"other":"x","onboarded":true})",
                   with([](Settings& s) { s.onboarded = true; })},
        AcceptCase{"largest_integer", R"({"detect_delay_secs":4294967295,"backup_days":0})",
                   with([](Settings& s) {
                       s.detect_delay_secs = 4294967295u;
                       s.backup_days = 0;
                   })},
        AcceptCase{"unvalidated_strings", R"({"call_audio":"loud","aec_engine":"whatever"})",
                   with([](Settings& s) {
                       s.call_audio = "loud";
                       s.aec_engine = "whatever";
                   })},
        AcceptCase{"custom_app_extra_member", R"({"custom_apps":[{"name":"X","extra":[1],"id":"x"}]})",
                   with([](Settings& s) { s.custom_apps = {{"x", "X"}}; })},
        AcceptCase{"custom_app_as_pair", R"({"custom_apps":[["x","X"]]})",
                   with([](Settings& s) { s.custom_apps = {{"x", "X"}}; })},
        AcceptCase{"array_form_prefix", R"(["vi",null,false])", with([](Settings& s) {
                       s.lang = "vi";
                       s.detect_meetings = false;
                   })},
        AcceptCase{"deep_but_allowed", R"({"x":)" + nested(127) + "}", default_settings()},
        AcceptCase{"unicode", "{\"lang\":\"\xC3\xA9\\u00e9\"}", with([](Settings& s) { s.lang = "éé"; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, MissingFileIsNotRejected) {
    testkit::TempDir dir;
    LoadedSettings loaded = read_settings_file(dir / "settings.json");
    EXPECT_FALSE(loaded.rejected);
    EXPECT_EQ(loaded.settings, default_settings());
}

TEST(SaveSettings, WithoutPathTouchesNothing) {
    testkit::TempDir dir;
    testkit::ScopedEnv env({{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", dir.path().string()}});
    AppState state;
    save_settings(state);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SaveSettings, LoadStoresPathAndFirstSaveWritesDefaults) {
    testkit::TempDir dir;
    auto path = dir / "config/app.quelto.desktop/settings.json";
    AppState state;
    load_settings(state, path);
    EXPECT_EQ(state.settings_path.copy(), path);
    EXPECT_FALSE(std::filesystem::exists(path)); // nothing written at load
    save_settings(state);
    EXPECT_EQ(testkit::read_file(path), default_text);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              static_cast<std::filesystem::perms>(0666 & ~mask));
}

TEST(SaveSettings, RejectedFileIsKeptOnceBeforeFirstSave) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    const std::string broken = R"({"lang":"vi","onboarded":tru)";
    testkit::write_file(path, broken);
    qlog::Capture capture;
    AppState state;
    load_settings(state, path);
    EXPECT_EQ(state.settings_state.copy(), default_settings());
    EXPECT_FALSE(capture.has(msg_settings_rejected)); // loading stays silent

    state.settings_state.lock()->onboarded = true;
    save_settings(state);
    EXPECT_EQ(testkit::read_file(dir / "settings.json.bad"), broken);
    auto warning = capture.first(msg_settings_rejected);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->target, target_state);
    for (const auto& [name, value] : warning->fields) EXPECT_EQ(value.find("onboarded"), std::string::npos);
    EXPECT_TRUE(read_settings_file(path).settings.onboarded);

    // Later saves leave the kept file alone.
    testkit::write_file(dir / "settings.json.bad", "kept");
    save_settings(state);
    EXPECT_EQ(testkit::read_file(dir / "settings.json.bad"), "kept");
    EXPECT_EQ(capture.count(msg_settings_rejected), 1u);
}

TEST(SaveSettings, GoodFileIsNotKept) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    testkit::write_file(path, R"({"lang":"ja"})");
    AppState state;
    load_settings(state, path);
    EXPECT_EQ(state.settings_state.copy().lang, "ja");
    save_settings(state);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));
    EXPECT_EQ(read_settings_file(path).settings.lang, "ja");
}

TEST(SaveSettings, WriteFailureIsLoggedAndMemoryKept) {
    testkit::TempDir dir;
    testkit::write_file(dir / "blocker", "a file where a folder should be");
    AppState state;
    state.settings_path.set(dir / "blocker/settings.json");
    state.settings_state.lock()->lang = "ko";
    qlog::Capture capture;
    save_settings(state);
    save_settings(state);
    auto failures = capture.with_message(msg_settings_not_saved);
    ASSERT_EQ(failures.size(), 2u); // once per attempt
    EXPECT_EQ(failures[0].target, target_state);
    EXPECT_EQ(failures[0].field("error"), "Not a directory");
    EXPECT_EQ(state.settings_state.copy().lang, "ko");
}

TEST(SaveSettings, SymlinkedFileStaysALink) {
    testkit::TempDir dir;
    testkit::write_file(dir / "dotfiles/settings.json", "{}");
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_symlink(dir / "dotfiles/settings.json", dir / "config/settings.json");
    AppState state;
    load_settings(state, dir / "config/settings.json");
    state.settings_state.lock()->lang = "zh";
    save_settings(state);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config/settings.json"));
    EXPECT_EQ(read_settings_file(dir / "dotfiles/settings.json").settings.lang, "zh");
}

// A save killed before its rename leaves a whole temporary file; the next start removes it and
// reads the settings file itself. With a symlinked file the temporary one lies by the target.
TEST(SaveSettings, LeftoverTemporaryFileIsRemovedAtLoad) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "symlinked" : "plain");
        testkit::TempDir dir;
        const auto path = dir / "config/settings.json";
        const auto target = linked ? dir / "dotfiles/settings.json" : path;
        testkit::write_file(target, R"({"lang":"ja"})");
        if (linked) {
            std::filesystem::create_directories(dir / "config");
            std::filesystem::create_symlink(target, path);
        }
        const auto leftover = target.string() + ".tmp";
        testkit::write_file(leftover, R"({"lang":"fr"})");
        qlog::Capture capture;
        AppState state;
        load_settings(state, path);
        EXPECT_FALSE(std::filesystem::exists(leftover));
        EXPECT_EQ(state.settings_state.copy().lang, "ja");
        auto removed = capture.first(msg_settings_leftover_removed);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->field("file"), leftover);
        load_settings(state, path);
        EXPECT_EQ(capture.count(msg_settings_leftover_removed), 1u) << "nothing to remove the second time";
    }
}

TEST(SaveSettings, ConcurrentSavesLeaveTheLatestText) {
    testkit::TempDir dir;
    AppState state;
    state.settings_path.set(dir / "settings.json");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&state, t] {
            for (int i = 0; i < 25; ++i) {
                {
                    auto s = state.settings_state.lock();
                    s->ignored_apps.push_back("app-" + std::to_string(t) + "-" + std::to_string(i));
                    s->backup_days = static_cast<std::uint32_t>(t * 100 + i);
                }
                save_settings(state);
            }
        });
    }
    threads.clear();
    auto on_disk = read_settings_file(dir / "settings.json");
    ASSERT_FALSE(on_disk.rejected);
    EXPECT_EQ(on_disk.settings, state.settings_state.copy());
    EXPECT_EQ(on_disk.settings.ignored_apps.size(), 200u);
}

// A writer killed at any moment leaves the old text or the new one, never a truncated file.
TEST(SaveSettings, KillDuringSaveLoopNeverLeavesUnreadableFile) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    Settings a = default_settings();
    Settings b = changed_settings();
    // Large enough that a write takes several system calls' worth of time.
    for (int i = 0; i < 2000; ++i) b.ignored_apps.push_back("application-id-number-" + std::to_string(i));
    const std::string text_a = serialize_settings(a), text_b = serialize_settings(b);
    {
        AppState state;
        state.settings_path.set(path);
        save_settings(state);
    }
    std::mt19937 random(42);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            AppState state;
            state.settings_path.set(path);
            for (unsigned i = 0;; ++i) {
                state.settings_state.set(i % 2 ? a : b);
                save_settings(state);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string text = testkit::read_file(path);
        ASSERT_TRUE(text == text_a || text == text_b) << "round " << round << ": " << text.size() << " bytes";
        ASSERT_FALSE(read_settings_file(path).rejected);
    }
    AppState next_start;
    load_settings(next_start, path);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(AppState, StartsNotDegraded) {
    AppState state;
    EXPECT_FALSE(state.degraded_flag.load());
}
