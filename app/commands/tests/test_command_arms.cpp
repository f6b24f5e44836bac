// The page-context, onboarding, meeting-application and screen-share commands through the
// dispatcher, on real settings and desktop-entry files in private XDG folders.
#include "atspi/meeting_inspection.h"
#include "commands/meeting_app_arms.h"
#include "commands/screen_share_arms.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "dispatch_call.h"
#include "testing/a11y_bus.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

using namespace quelto;
namespace fs = std::filesystem;
using commands_test::dispatch;

namespace {

// Drives the dispatcher with JSON arguments and checks three things after each command: the answer
// text, the settings in memory and the files left on disk. The fixture points the XDG folders at a
// temporary directory, hands one shared AppState to the application and counts tray refreshes, so
// a test can tell a saved change from one that only happened in memory. Tests often delete the
// settings file between two calls, because its return or absence then shows whether the second
// call saved. The screen-share tests add an inspection worker whose window list they control.
class Arms : public ::testing::Test {
protected:
    // Declaration order matters for these members: the environment and the settings path are built
    // from the temporary folder, and destruction runs backwards, so the application goes first,
    // then the environment is restored, and the folder is removed last.
    testkit::TempDir tmp;
    testkit::ScopedEnv env{{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                            {"XDG_DATA_HOME", (tmp / "data").string()},
                            {"XDG_DATA_DIRS", (tmp / "share").string()},
                            {"HOME", (tmp / "home").string()},
                            {"APPIMAGE", std::nullopt}}};
    fs::path settings_file = tmp / "config/app.quelto.desktop/settings.json";
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // Atomic and declared before the dispatcher, whose refresh callback increments it through the
    // captured fixture pointer.
    std::atomic<int> refreshes{0};
    shell::Application application{shell::AppOptions{}};
    // The lambda is called on the spot and its result is passed to the dispatcher. Only the tray
    // refresh is given a callback here, so that is the one desktop call the tests can count.
    Dispatcher dispatcher = commands_test::dispatcher_with([this] {
        auto services = std::make_shared<DesktopCalls>();
        services->refresh_tray = [this] { ++refreshes; };
        return services;
    }());

    // Commands reach the state through the application handle, so it has to be managed before the
    // first dispatch. The path is set first, which sends every save to the temporary folder that
    // file() reads.
    void SetUp() override {
        state->settings_path.set(settings_file);
        app().manage(state);
        app().manage(std::make_shared<Sampler>());
    }
    shell::AppHandle app() { return application.handle(); }
    // Folds success and text into one string, so a single comparison checks both: a command
    // answering null gives "ok null", a refused one "failed " and its reason. A command the
    // dispatcher does not take is reported by name, and the test goes on.
    std::string call(const std::string& command, const char* args) {
        auto a = dispatch(dispatcher, app(), command, args);
        EXPECT_TRUE(a.taken) << command;
        return (a.ok ? "ok " : "failed ") + a.text;
    }
    // Returns a copy, so a snapshot taken before further commands can later be compared with what
    // those commands left behind.
    Settings settings() { return state->settings_state.copy(); }
    // A missing file reads as "(none)", which makes a failed search for a setting print something
    // readable instead of throwing.
    std::string file() { return fs::exists(settings_file) ? testkit::read_file(settings_file) : "(none)"; }
    // The settings folder's place taken by a plain file: no save can succeed, also as root.
    void break_saving() {
        fs::create_directories(tmp / "config");
        testkit::write_file(tmp / "config/app.quelto.desktop", "not a folder");
    }
    // The id becomes both the entry's file name and its Exec line, while the name is only what is
    // displayed. Tests can therefore ask for an id in another case and see which spelling comes
    // back.
    void install(const std::string& id, const std::string& name) {
        testkit::write_file(tmp / "data/applications" / (id + ".desktop"),
                            "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n");
    }
};

TEST_F(Arms, ContextLanguageIsReducedToACode) {
    struct Case {
        const char* lang;
        const char* stored; // nullptr: unset
    };
    // A two-letter code followed by a region keeps the code, with "-" or "_" between them: "vi-VN"
    // gives "vi" and "zh_TW" gives "zh". Matching is exact in case and length, so "VI" and "vie"
    // fall back to "en", as does the unlisted "fr".
    for (const Case& c : {Case{R"("vi-VN")", "vi"}, Case{R"("zh_TW")", "zh"}, Case{R"("fr")", "en"},
                          Case{R"("VI")", "en"}, Case{R"("vie")", "en"}, Case{R"("ja")", "ja"}}) {
        // Cleared before each case, so a value left by the previous one cannot pass for the result
        // of this call.
        state->settings_state.lock()->lang = std::nullopt;
        EXPECT_EQ(call("app_set_context", (std::string(R"({"lang":)") + c.lang + "}").c_str()), "ok null");
        EXPECT_EQ(settings().lang, std::optional<std::string>(c.stored)) << c.lang;
    }
    // Empty and null change nothing.
    for (const char* args : {R"({"lang":""})", R"({"lang":null})", "{}"}) {
        EXPECT_EQ(call("app_set_context", args), "ok null");
        // The value is still "ja" from the last case of the loop above, so the order of the two
        // loops matters.
        EXPECT_EQ(settings().lang, "ja") << args;
    }
}

TEST_F(Arms, ContextPathKeepsOnlyRestorablePaths) {
    // One slash and 512 letters make 513 characters, one too many. Its first 512 characters are
    // used as the longest path that is still kept.
    const std::string long_path = "/" + std::string(512, 'a');
    struct Case {
        std::string path;
        bool kept;
    };
    // A prefix is not enough: "/accounts" is kept but "/accounts/x" is not, and "/loginpage" is
    // refused. A second leading slash, an empty path and one without a leading slash are refused
    // too.
    for (const Case& c : {Case{"/", true}, Case{"/accounts", true}, Case{"/desktop", true}, Case{"/notes/1", true},
                          Case{"/loginpage", false}, Case{"//x", false}, Case{"/accounts/x", false},
                          Case{"/desktop/welcome/", false}, Case{"", false}, Case{"notes", false},
                          Case{long_path, false}, Case{long_path.substr(0, 512), true}}) {
        // A marker that is itself a valid path: a refused path must leave it in place, neither
        // clearing it nor replacing it with a default.
        state->settings_state.lock()->last_path = "/before";
        // The arguments are built as JSON rather than pasted into a string, so any path is quoted
        // correctly.
        shell::Json args = shell::Json::object();
        args["lastPath"] = c.path;
        auto a = dispatch(dispatcher, app(), "app_set_context", args);
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(settings().last_path, c.kept ? c.path : "/before") << c.path.substr(0, 20);
    }
}

TEST_F(Arms, ContextSavesChangesAndRefreshesTheTrayForTheLanguageOnly) {
    EXPECT_EQ(call("app_set_context", R"({"lastPath":"/notes/1"})"), "ok null");
    EXPECT_NE(file().find(R"("last_path": "/notes/1")"), std::string::npos) << file();
    // The path was saved, yet the tray stays untouched: only a language change refreshes it.
    EXPECT_EQ(refreshes, 0);

    EXPECT_EQ(call("app_set_context", R"({"lang":"ko-KR"})"), "ok null");
    EXPECT_NE(file().find(R"("lang": "ko")"), std::string::npos) << file();
    EXPECT_EQ(refreshes, 1);

    // The same context again writes nothing.
    fs::remove(settings_file);
    // The language is given as the stored code "ko", not "ko-KR", and the path is the stored one.
    // With nothing changed there is no save, so the deleted file does not come back, and no
    // refresh.
    EXPECT_EQ(call("app_set_context", R"({"lang":"ko","lastPath":"/notes/1"})"), "ok null");
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_EQ(refreshes, 1);

    // A failed save is only logged; the context stays in memory.
    break_saving();
    EXPECT_EQ(call("app_set_context", R"({"lang":"zh","lastPath":"/notes/2"})"), "ok null");
    EXPECT_EQ(settings().lang, "zh");
    EXPECT_EQ(settings().last_path, "/notes/2");
    // Both values changed in this call, but it adds one refresh, the one for the language.
    EXPECT_EQ(refreshes, 2);
}

TEST_F(Arms, DegradedRefreshesTheTrayEveryCall) {
    EXPECT_EQ(call("app_set_degraded", R"({"degraded":true})"), "ok null");
    EXPECT_TRUE(state->degraded_flag.load());
    EXPECT_EQ(call("app_set_degraded", R"({"degraded":true})"), "ok null");
    // Two calls with the same value count twice. Unlike the language, this flag is not compared
    // with its old value before the tray is refreshed.
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(call("app_set_degraded", R"({"degraded":false})"), "ok null");
    EXPECT_FALSE(state->degraded_flag.load());
    EXPECT_EQ(refreshes, 3);
    // The flag lives in the state alone and never reaches the settings file.
    EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Arms, OnboardingStatusAndSwitches) {
    // The locale variables are pinned because the status reports a language while the settings
    // hold none. Otherwise the expected "en" could depend on the machine running the test.
    testkit::ScopedEnv lang{{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},
                             {"LC_MESSAGES", std::nullopt}}};
    testkit::PrivateDesktop desktop; // its accessibility switch is off
    testkit::ScopedEnv on_desktop{desktop.env()};
    // Shared by both status checks below, since switching detection or autostart must not alter
    // the permission part of the answer.
    const std::string granted = R"("microphone":"granted","system_audio":"granted","accessibility":"not_asked")";
    EXPECT_EQ(call("onboarding_status", "{}"),
              R"(ok {"lang":"en",)" + granted + R"(,"autostart":false,"detect_meetings":true})");

    EXPECT_EQ(call("onboarding_set", R"({"key":"detect","on":false})"), "ok null");
    EXPECT_NE(file().find(R"("detect_meetings": false)"), std::string::npos) << file();
    EXPECT_EQ(refreshes, 1);

    // Autostart lives in the desktop's entry, not in the settings.
    fs::remove(settings_file);
    // The settings file was removed just before, so its absence afterwards proves that this key
    // saves no settings. The tray is still refreshed, which brings the count to 2.
    EXPECT_EQ(call("onboarding_set", R"({"key":"autostart","on":true})"), "ok null");
    EXPECT_TRUE(fs::exists(tmp / "config/autostart/quelto-desktop.desktop"));
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_EQ(refreshes, 2);
    // Autostart now reads true though no settings file exists, and detection is still false from
    // the earlier call, held in memory.
    EXPECT_EQ(call("onboarding_status", "{}"),
              R"(ok {"lang":"en",)" + granted + R"(,"autostart":true,"detect_meetings":false})");

    // Keys are exact: nothing happens for another.
    for (const char* args : {R"({"key":"Detect","on":true})", R"({"key":"autostart ","on":false})"})
        EXPECT_EQ(call("onboarding_set", args), "ok null");
    EXPECT_FALSE(fs::exists(settings_file));
    // The key with a trailing space asked for autostart off. The entry surviving shows that keys
    // are not trimmed, just as "Detect" shows that case counts.
    EXPECT_TRUE(fs::exists(tmp / "config/autostart/quelto-desktop.desktop"));
    EXPECT_TRUE(state->settings_state.lock()->detect_meetings == false);
    EXPECT_EQ(refreshes, 2);
}

// Accessibility is the desktop's switch, which browsers watch: the request turns it on and the
// status tells it as it is; without an accessibility bus the request fails with the reason.
TEST_F(Arms, OnboardingAccessibilityIsTheDesktopsSwitch) {
    // Cuts the "ok " prefix and parses without exceptions. A failed answer leaves text that is not
    // JSON, so the helper returns "(no status)" and the comparison fails with a readable value.
    auto accessibility = [&] {
        auto status = shell::Json::parse(call("onboarding_status", "{}").substr(3), nullptr, false);
        return status.is_object() ? status.value("accessibility", "") : "(no status)";
    };
    testkit::PrivateDesktop desktop;
    // Everything below needs a working accessibility bus, so the test stops here if it has no
    // address.
    ASSERT_TRUE(desktop.a11y.address());
    {
        // Scoped to this block, so the environment of the first desktop is restored before the
        // bare session bus is put in its place.
        testkit::ScopedEnv on_desktop{desktop.env()};
        EXPECT_EQ(accessibility(), "not_asked");
        EXPECT_EQ(call("onboarding_request", R"({"kind":"accessibility"})"), "ok null");
        EXPECT_EQ(desktop.a11y.enabled(), true);
        EXPECT_EQ(accessibility(), "granted");
        // Switched off again on the desktop: not asked.
        ASSERT_TRUE(desktop.a11y.set_enabled(false));
        // The status follows a change made outside the program, so the earlier grant is not
        // remembered.
        EXPECT_EQ(accessibility(), "not_asked");
    }
    testkit::TempDir dir;
    testkit::SessionBus bare(dir / "run/bus"); // no accessibility bus launcher on it
    ASSERT_TRUE(bare.up());
    testkit::ScopedEnv on_bare{bare.env()};
    // A switch that cannot be read is "unknown", which is kept apart from "not_asked", the answer
    // for a switch that is off.
    EXPECT_EQ(accessibility(), "unknown");
    const auto refused = call("onboarding_request", R"({"kind":"accessibility"})");
    // Only the fixed start of the message is compared, as the reason after the colon comes from
    // the failing call.
    EXPECT_EQ(refused.rfind("failed The desktop did not turn on accessibility: ", 0), 0u) << refused;
}

TEST_F(Arms, OnboardingAutostartFailureStillAnswersNull) {
    // The autostart folder's place is taken by a file: the entry cannot be written.
    testkit::write_file(tmp / "config/autostart", "not a folder");
    // Unlike a failed settings save, which is answered as a failure, a failed autostart write
    // answers null, and the tray is refreshed all the same.
    EXPECT_EQ(call("onboarding_set", R"({"key":"autostart","on":true})"), "ok null");
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Arms, OnboardingDoneSavesEveryTime) {
    EXPECT_EQ(call("onboarding_done", "{}"), "ok null");
    EXPECT_NE(file().find(R"("onboarded": true)"), std::string::npos);
    fs::remove(settings_file);
    // The flag is already true, yet the file comes back. This command saves without looking for a
    // change, unlike the page context, which skips an unchanged save.
    EXPECT_EQ(call("onboarding_done", "{}"), "ok null");
    EXPECT_NE(file().find(R"("onboarded": true)"), std::string::npos);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(Arms, FailedSavesAnswerTheFailureAndKeepTheChange) {
    install("org.example.Talk", "Talk");
    install("org.example.Chat", "Chat");
    // Put directly into memory, so that there is an added application to remove although nothing
    // can be saved.
    state->settings_state.lock()->custom_apps = {{"org.example.Chat", "Chat"}};
    break_saving();
    EXPECT_EQ(call("onboarding_set", R"({"key":"detect","on":false})"), "failed could not save settings");
    // The refresh does not depend on the save: the change is in effect, so the tray has to show
    // it.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(call("onboarding_done", "{}"), "failed could not save settings");
    EXPECT_EQ(call("app_meeting_app_add", R"({"id":"org.example.talk"})"), "failed could not save settings");
    EXPECT_EQ(call("app_meeting_app_remove", R"({"id":"org.example.Chat"})"), "failed could not save settings");
    // All four changes hold in memory: detection is off, onboarding is done, Talk was added and
    // Chat was removed. Talk was asked for in lower case but is stored with the spelling of its
    // desktop entry.
    auto s = settings();
    EXPECT_FALSE(s.detect_meetings);
    EXPECT_TRUE(s.onboarded);
    EXPECT_EQ(s.custom_apps, (std::vector<CustomApp>{{"org.example.Talk", "Talk"}}));
}

// Only the rows of the test's own applications: the system's folders are read too.
std::string own_rows(const std::string& answer) {
    auto rows = shell::Json::parse(answer.substr(answer.find(' ') + 1));
    shell::Json own = shell::Json::array();
    for (const auto& row : rows)
        if (row["id"].get<std::string>().starts_with("org.example.")) own.push_back(row);
    return own.dump();
}

TEST_F(Arms, CandidatesListRecentFirstThenByName) {
    install("org.example.Zeta", "zeta");
    install("org.example.Alpha", "Beta");
    install("org.example.Gamma", "alpha");
    install("org.example.Recent2", "Yak");
    install("org.example.Recent1", "Xylo");
    install("org.example.Added", "Added");
    install("us.zoom.xos", "Zoom"); // catalogued
    install("org.mozilla.firefox", "Firefox"); // a browser
    install("app.quelto.desktop", "Quelto");
    {
        auto s = state->settings_state.lock();
        // Recent ids match installed entries whatever their case, and the rows carry the entry's
        // own spelling. "org.example.gone" has no entry and so gives no row.
        s->recent_mic_apps = {"ORG.EXAMPLE.RECENT1", "org.example.recent2", "org.example.gone"};
        s->custom_apps = {{"org.example.added", "Added"}};
    }
    auto a = dispatch(dispatcher, app(), "app_meeting_candidates", "{}");
    ASSERT_TRUE(a.ok) << a.text;
    // After the recent rows come the others by name, ignoring case: alpha, Beta, zeta. A plain
    // byte comparison would put Beta first, since capitals sort before small letters.
    EXPECT_EQ(own_rows("ok " + a.text),
              R"([{"id":"org.example.Recent1","name":"Xylo","recent":true},)"
              R"({"id":"org.example.Recent2","name":"Yak","recent":true},)"
              R"({"id":"org.example.Gamma","name":"alpha","recent":false},)"
              R"({"id":"org.example.Alpha","name":"Beta","recent":false},)"
              R"({"id":"org.example.Zeta","name":"zeta","recent":false}])");
    // Searched in the whole answer, because own_rows would already have hidden the ids outside the
    // test's prefix. The quotes make each search match a complete id. "org.example.Added" is left
    // out through its lower-case spelling in custom_apps.
    for (const char* never : {"us.zoom.xos", "org.mozilla.firefox", "app.quelto.desktop", "org.example.Added"})
        EXPECT_EQ(a.text.find(std::string("\"") + never + "\""), std::string::npos) << never;
}

TEST_F(Arms, AddAndRemoveMeetingApps) {
    install("org.example.Talk", "Talk");
    install("us.zoom.xos", "Zoom");
    {
        auto s = state->settings_state.lock();
        // Two spellings of the same application around an unrelated one: adding it must drop both
        // and leave "slack".
        s->ignored_apps = {"ORG.EXAMPLE.TALK", "slack", "org.example.talk"};
    }
    // The answer is the id as the desktop entry spells it, which is also what gets stored. The
    // extra "prompt" argument has no effect.
    EXPECT_EQ(call("app_meeting_app_add", R"({"prompt":"x","id":"ORG.example.talk"})"), R"(ok "org.example.Talk")");
    auto s = settings();
    EXPECT_EQ(s.custom_apps, (std::vector<CustomApp>{{"org.example.Talk", "Talk"}}));
    EXPECT_EQ(s.ignored_apps, (std::vector<std::string>{"slack"}));
    const std::string saved = file();
    EXPECT_EQ(saved, serialize_settings(s));

    // Refused in turn: an empty id, one already added, one in the catalogue and one that is not
    // installed. All share one message, and the saved file must stay as it was.
    for (const char* args : {R"({"id":""})", R"({"id":"org.example.Talk"})", R"({"id":"us.zoom.xos"})",
                             R"({"id":"org.example.missing"})"})
        EXPECT_EQ(call("app_meeting_app_add", args), "failed not an app that can be added") << args;
    EXPECT_EQ(file(), saved);

    // Being ignored is not the same as being added: "slack" is in ignored_apps only, so it cannot
    // be removed here and stays ignored.
    EXPECT_EQ(call("app_meeting_app_remove", R"({"id":"slack"})"), "failed not an app you added");
    EXPECT_EQ(settings().ignored_apps, (std::vector<std::string>{"slack"}));
    EXPECT_EQ(file(), saved);

    // Ignored again under yet another spelling, set in memory only. Removing the application must
    // clear this entry as well, or it would stay ignored after it is gone from the added ones.
    state->settings_state.lock()->ignored_apps = {"org.example.TALK", "slack"};
    EXPECT_EQ(call("app_meeting_app_remove", R"({"id":"ORG.EXAMPLE.TALK"})"), "ok null");
    s = settings();
    EXPECT_TRUE(s.custom_apps.empty());
    EXPECT_EQ(s.ignored_apps, (std::vector<std::string>{"slack"}));
    EXPECT_EQ(file(), serialize_settings(s));
    EXPECT_EQ(refreshes, 0);
}

TEST(MeetingAppIcons, FirstSixtyFourAcceptedIdsAllWithoutIcon) {
    // The empty id and the one of 200 characters are refused, while 199 characters is the longest
    // accepted here. Refused ids do not use up places among the 64.
    std::vector<std::string> ids = {"", std::string(200, 'x'), std::string(199, 'y')};
    for (int i = 0; i < 70; ++i) ids.push_back("icon.test." + std::to_string(i));
    auto icons = lookup_meeting_app_icons(ids);
    // The accepted 199-character id takes one place, which leaves 63 for the numbered ones: 0 to
    // 62. Number 63 is the first left out, and it is not cached either.
    EXPECT_EQ(icons.size(), 64u);
    EXPECT_TRUE(icons.contains(std::string(199, 'y')));
    EXPECT_FALSE(icons.contains(std::string(200, 'x')));
    EXPECT_TRUE(icons.contains("icon.test.62"));
    EXPECT_FALSE(icons.contains("icon.test.63"));
    EXPECT_TRUE(meeting_app_icon_cached("icon.test.62"));
    EXPECT_FALSE(meeting_app_icon_cached("icon.test.63"));
    EXPECT_FALSE(meeting_app_icon_cached(std::string(200, 'x')));
    for (const auto& [id, icon] : icons) EXPECT_FALSE(icon.has_value()) << id;
    // Asked again, and in another case: cached, separate, still without icon.
    auto again = lookup_meeting_app_icons(std::vector<std::string>{"icon.test.1", "ICON.TEST.1"});
    EXPECT_EQ(again.size(), 2u);
    EXPECT_FALSE(again.at("icon.test.1").has_value());
}

class ScreenShare : public Arms {
protected:
    // Both windows belong to the same application, so only the presenting flag can make a
    // difference to the sampler.
    static detect::MeetingWindow window(bool presenting) {
        detect::MeetingWindow w;
        w.app_id = "us.zoom.xos";
        w.presenting = presenting;
        return w;
    }
};

TEST_F(ScreenShare, SamplesFollowTheSettingAndEachInspection) {
    std::atomic<int> inspections{0};
    std::vector<detect::MeetingWindow> windows;
    std::mutex m;
    // The callback takes the mutex because an inspection may run on another thread than the test,
    // which swaps the window list between calls. It refers to locals of this test, so it must not
    // run after the test has returned.
    app().manage(std::make_shared<atspi::InspectionWorker>(qrt::is_main_thread, [&](const qrt::CancelToken&) {
        ++inspections;
        std::lock_guard lock(m);
        // A single window with the id "throw" is the signal to fail, which lets the test break one
        // inspection without replacing the worker.
        if (windows.size() == 1 && windows[0].app_id == "throw") throw std::runtime_error("worker gone");
        return windows;
    }));
    const std::string frame = R"({"status":"%s","app":null,"jpeg":null,"width":0,"height":0})";
    // Replaces the "%s" by position: the text before it is 11 characters long and the marker takes
    // 2, so the rest starts at 13. Changing the start of the frame means changing both numbers.
    auto of = [&](const char* status) { return "ok " + frame.substr(0, 11) + status + frame.substr(13); };

    EXPECT_EQ(call("app_screen_share_capture", R"({"reset":true})"), of("off"));
    // With the setting off the command answers before it looks at any window.
    EXPECT_EQ(inspections, 0);
    state->settings_state.lock()->capture_shared_screens = true;
    EXPECT_EQ(call("app_screen_share_capture", R"({"reset":true})"), of("none"));
    {
        std::lock_guard lock(m);
        // One presenting window among two is enough to go on to the capture, which answers with an
        // error here. Asking twice shows that the second call inspects again and fails in the same
        // way.
        windows = {window(false), window(true)};
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("app_screen_share_capture", R"({"reset":false})"),
                  "failed screen share capture is not supported on this platform");
    {
        std::lock_guard lock(m);
        windows = {window(false)};
        windows[0].app_id = "throw";
    }
    auto failed = call("app_screen_share_capture", R"({"reset":false})");
    // The middle of the message names the task and can vary, so only its start and its end are
    // compared.
    EXPECT_TRUE(failed.starts_with("failed task ")) << failed;
    EXPECT_TRUE(failed.ends_with(R"( panicked with message "worker gone")")) << failed;
    {
        std::lock_guard lock(m);
        windows = {window(false)};
    }
    // The failed sampling left nothing behind: the next one inspects afresh.
    EXPECT_EQ(call("app_screen_share_capture", R"({"reset":false})"), of("none"));
    // One inspection for the empty list, two for the presenting window, one that threw and one
    // after it. The call made while the setting was off adds none.
    EXPECT_EQ(inspections, 5);
}

} // namespace
