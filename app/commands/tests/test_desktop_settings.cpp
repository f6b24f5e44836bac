/*
 * Checks reading and changing the desktop settings through the command functions, inside a
 * temporary folder that the environment variables point to. A test first loads the settings into
 * the shared state, from a file it wrote or from a missing one. It then sends a key and a JSON
 * value, and looks at the answer, the copy in memory, the file on disk and how often the tray
 * callback ran. Autostart is followed through its desktop entry instead of the settings file. The
 * list of applications is checked twice: with hand-made installed lists, and through desktop
 * entries written to the data folders.
 */
#include "core/app_state.h"
#include "commands/desktop_settings.h"
#include "core/names.h"
#include "testing/read_only_folder.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace quelto;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using detect::InstalledApp;

namespace {

// Settings apart from the defaults, so that every change shows.
Settings initial_settings() {
    Settings s;
    s.lang = "en";
    // Zoom stands first so that the ignore_app cases can show an entry moving: re-adding it in
    // capitals has to put it behind slack.
    s.ignored_apps = {"us.zoom.xos", "slack"};
    s.custom_apps = {{"my.meeting.app", "My Meetings"}};
    // These three numbers differ from the defaults 3, 1 and 7 and from every value that the table
    // stores, so a stored case such as backup_days 7 really changes something.
    s.detect_delay_secs = 5;
    s.remind_before_mins = 10;
    s.backup_days = 30;
    s.call_audio = "system";
    return s;
}

// Member order matters here: env and the paths are built from tmp, so tmp has to be declared
// before them. Destruction runs in reverse, so env goes away while the folder still exists.
class SettingsCommands : public ::testing::Test {
protected:
    testkit::TempDir tmp;
    // The home and XDG folders all lead into tmp, which keeps the desktop entries and autostart
    // file of the account running the tests out of the results.
    testkit::ScopedEnv env{{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                            {"XDG_DATA_HOME", (tmp / "data").string()},
                            {"XDG_DATA_DIRS", (tmp / "share").string()},
                            {"HOME", (tmp / "home").string()},
                            {"APPIMAGE", std::nullopt}}};
    fs::path settings_dir = tmp / "config/app.quelto.desktop";
    fs::path settings_file = settings_dir / "settings.json";
    fs::path autostart_file = tmp / "config/autostart/quelto-desktop.desktop";
    AppState state;
    // This path must come back as the Exec line of the desktop entry that switching autostart on
    // writes.
    Autostart autostart{"/usr/bin/quelto-desktop"};
    int tray_refreshes = 0;
    // Stands in for the tray refresh and only counts its runs. It captures this, so it is usable
    // only as long as the fixture lives.
    std::function<void()> services = [this] { ++tray_refreshes; };

    // Writes the file with serialize_settings and then loads it, so memory and disk start out
    // equal and later tests can compare the file byte for byte.
    void start_with(const Settings& settings) {
        fs::create_directories(settings_dir);
        testkit::write_file(settings_file, serialize_settings(settings));
        load_settings(state, settings_file);
    }
    // A failed answer is recorded as a test failure but does not stop the test. The null json
    // returned then gives null for a looked-up key, so the expectations that follow fail instead
    // of throwing.
    json get() {
        auto answer = desktop_settings_get(state, autostart);
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? answer.json() : json();
    }
    // Takes the value as JSON text so that a case can tell 7, 7.0 and "7" apart. Text that is not
    // valid JSON throws in the parse, before the command is reached.
    CommandAnswer set(std::string_view key, const std::string& value) {
        return desktop_settings_set(state, autostart, services, key, json::parse(value));
    }
};

// What a successful answer or a failure looks like in the tests.
std::string shown(const CommandAnswer& answer) {
    // One string carries both outcome and content. A successful answer holding text would be
    // dumped with quotes, so it cannot be mistaken for a failure.
    return answer.ok() ? answer.json().dump() : "failure: " + answer.failure_text();
}

TEST_F(SettingsCommands, GetAnswersEverySettingThenAutostartAppsVersion) {
    load_settings(state, settings_file); // no file: defaults
    // The dumped text pins the order of the keys as well as their values, because ordered_json
    // keeps insertion order. A new setting or another default has to be entered here too; the
    // version comes from app_version and needs no edit.
    EXPECT_EQ(get().dump(),
              R"({"lang":null,"last_path":null,"detect_meetings":true,"onboarded":false,"ignored_apps":[],)"
              R"("custom_apps":[],"recent_mic_apps":[],"detect_delay_secs":3,"respect_focus":true,)"
              R"("remind_before_mins":1,"floating_recorder":false,"backup_days":7,"auto_update":true,)"
              R"("notify_summary":true,"menu_bar_title":true,"show_in_dock":true,"show_tray":true,)"
              R"("auto_join":false,"call_audio":"meeting_apps","auto_notes":false,)"
              R"("capture_shared_screens":false,"keep_raw_mic":false,"aec_engine":"dtln","autostart":false,)"
              R"("apps":[],"version":")" +
                  std::string(app_version) + R"("})");
    EXPECT_FALSE(fs::exists(settings_file)) << "reading writes nothing";
}

TEST_F(SettingsCommands, GetShowsTheStoredValuesInFileOrder) {
    Settings s = initial_settings();
    s.last_path = "/notes/abc";
    s.recent_mic_apps = {"zoom"};
    // Capitals and blanks are kept on purpose: the answer has to show the stored text as it is,
    // not a tidied engine name.
    s.aec_engine = " LVQE14 ";
    start_with(s);
    json answer = get();
    // Looking values up by key would not reveal their order, so the keys are collected in sequence
    // and compared as a list.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "lang", "last_path", "detect_meetings", "onboarded", "ignored_apps", "custom_apps",
                        "recent_mic_apps", "detect_delay_secs", "respect_focus", "remind_before_mins",
                        "floating_recorder", "backup_days", "auto_update", "notify_summary", "menu_bar_title",
                        "show_in_dock", "show_tray", "auto_join", "call_audio", "auto_notes",
                        "capture_shared_screens", "keep_raw_mic", "aec_engine", "autostart", "apps", "version"}));
    EXPECT_EQ(answer["last_path"], "/notes/abc");
    EXPECT_EQ(answer["custom_apps"].dump(), R"([{"id":"my.meeting.app","name":"My Meetings"}])");
    EXPECT_EQ(answer["aec_engine"], " LVQE14 ");
    // Nothing is installed in tmp, so the user's own addition is the only row. The ignored ids
    // us.zoom.xos and slack and the recent zoom produce no rows of their own.
    EXPECT_EQ(answer["apps"].dump(),
              R"([{"id":"my.meeting.app","name":"My Meetings","browser":false,"ignored":false,"custom":true}])");
}

// One row of the set table. Either failure holds the expected text and change is null, or failure
// is empty and change turns the initial settings into the expected ones.
struct SetCase {
    std::string label;
    std::string key;
    std::string value; // JSON text
    std::optional<std::string> failure;
    std::function<void(Settings&)> change;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.label; }

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class SetTable : public SettingsCommands, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTable, AnswersStoresAndSaves) {
    const auto& c = GetParam();
    const Settings before = initial_settings();
    start_with(before);
    const std::string before_text = serialize_settings(before);

    auto answer = set(c.key, c.value);

    // Starts as the initial settings and is changed only for an accepted value. The two
    // comparisons after the branches therefore also prove that a refusal leaves memory and file as
    // they were.
    Settings expected = before;
    if (c.failure) {
        EXPECT_EQ(shown(answer), "failure: " + *c.failure);
        EXPECT_EQ(tray_refreshes, 0);
    } else {
        EXPECT_EQ(shown(answer), "null");
        c.change(expected);
        EXPECT_EQ(tray_refreshes, 1);
    }
    EXPECT_EQ(state.settings_state.copy(), expected);
    EXPECT_EQ(testkit::read_file(settings_file), serialize_settings(expected));
    if (!c.failure) {
        // Guards the table itself: a case storing the value already there would pass even if the
        // command did nothing.
        EXPECT_NE(serialize_settings(expected), before_text) << "the case changes nothing";
    }
}

// Runs while GoogleTest registers the tests, before any fixture exists, so it can use only plain
// values such as initial_settings() and no temporary folder.
std::vector<SetCase> set_cases() {
    std::vector<SetCase> cases;
    // The change function is applied to a copy of the initial settings, so it must describe the
    // expected outcome by itself and not call the command.
    auto stored = [&](std::string label, std::string key, std::string value, std::function<void(Settings&)> change) {
        cases.push_back({std::move(label), std::move(key), std::move(value), std::nullopt, std::move(change)});
    };
    auto fails = [&](std::string label, std::string key, std::string value, std::string failure) {
        cases.push_back({std::move(label), std::move(key), std::move(value), std::move(failure), nullptr});
    };

    // Every true/false key, turned away from its value and refused a non-boolean.
    const std::pair<const char*, bool Settings::*> bools[] = {
        {"detect_meetings", &Settings::detect_meetings},
        {"respect_focus", &Settings::respect_focus},
        {"floating_recorder", &Settings::floating_recorder},
        {"auto_update", &Settings::auto_update},
        {"notify_summary", &Settings::notify_summary},
        {"menu_bar_title", &Settings::menu_bar_title},
        {"show_in_dock", &Settings::show_in_dock},
        {"show_tray", &Settings::show_tray},
        {"auto_join", &Settings::auto_join},
        {"auto_notes", &Settings::auto_notes},
        {"capture_shared_screens", &Settings::capture_shared_screens},
        {"keep_raw_mic", &Settings::keep_raw_mic},
    };
    for (auto [key, member] : bools) {
        // The new value is derived from the initial one, so this keeps working when a default
        // changes. For example, detect_meetings starts true and is sent "false", while
        // floating_recorder starts false and is sent "true".
        bool flipped = !(initial_settings().*member);
        // member and flipped are captured by value because the lambda runs long after this loop
        // has ended.
        stored(std::string(key) + " flipped", key, flipped ? "true" : "false",
               [member, flipped](Settings& s) { s.*member = flipped; });
        fails(std::string(key) + " given 1", key, "1", "expected true or false");
    }
    fails("show_tray given a string", "show_tray", R"("true")", "expected true or false");
    fails("show_tray given null", "show_tray", "null", "expected true or false");

    stored("backup_days 7", "backup_days", "7", [](Settings& s) { s.backup_days = 7; });
    stored("backup_days 1", "backup_days", "1", [](Settings& s) { s.backup_days = 1; });
    // JSON reads 7.0 as a floating-point number, and that is refused even though it equals the
    // allowed 7.
    fails("backup_days 7.0", "backup_days", "7.0", "not one of the choices");
    fails("backup_days -7", "backup_days", "-7", "not one of the choices");
    fails("backup_days string 7", "backup_days", R"("7")", "not one of the choices");
    fails("backup_days 14", "backup_days", "14", "not one of the choices");
    // 4294967303 cut to 32 bits would be 7, an allowed choice, so the check has to happen before
    // any narrowing.
    fails("backup_days 2^32 + 7", "backup_days", "4294967303", "not one of the choices");
    stored("detect_delay_secs 30", "detect_delay_secs", "30", [](Settings& s) { s.detect_delay_secs = 30; });
    stored("detect_delay_secs 3", "detect_delay_secs", "3", [](Settings& s) { s.detect_delay_secs = 3; });
    fails("detect_delay_secs 0", "detect_delay_secs", "0", "not one of the choices");
    // Each number has its own choices: 0 is accepted here but refused for detect_delay_secs just
    // above.
    stored("remind_before_mins 0", "remind_before_mins", "0", [](Settings& s) { s.remind_before_mins = 0; });
    stored("remind_before_mins 1", "remind_before_mins", "1", [](Settings& s) { s.remind_before_mins = 1; });
    fails("remind_before_mins 2", "remind_before_mins", "2", "not one of the choices");

    stored("call_audio meeting_apps", "call_audio", R"("meeting_apps")",
           [](Settings& s) { s.call_audio = "meeting_apps"; });
    // Unlike aec_engine below, this key is matched exactly, without folding case or trimming
    // blanks.
    fails("call_audio capitalised", "call_audio", R"("System")", "not one of the choices");
    fails("call_audio leading blank", "call_audio", R"(" system")", "not one of the choices");
    fails("call_audio not a string", "call_audio", "1", "not one of the choices");
    fails("call_audio null", "call_audio", "null", "not one of the choices");

    // Case and outer blanks are overlooked when the name is checked, yet the text is stored as
    // sent. Saving the cleaned-up name would break this case.
    stored("aec_engine capitals between blanks kept verbatim", "aec_engine", R"(" LOCALVQE14 ")",
           [](Settings& s) { s.aec_engine = " LOCALVQE14 "; });
    stored("aec_engine aec3", "aec_engine", R"("aec3")", [](Settings& s) { s.aec_engine = "aec3"; });
    stored("aec_engine empty is the default engine", "aec_engine", R"("")", [](Settings& s) { s.aec_engine = ""; });
    fails("aec_engine unknown name", "aec_engine", R"("speex")", "not one of the choices");
    fails("aec_engine not a string", "aec_engine", "true", "not one of the choices");

    // The initial list is us.zoom.xos, slack. Matching without regard to case removes the first
    // entry, then the id is appended as sent, leaving slack, US.ZOOM.XOS and no duplicate.
    stored("ignore_app capitals replace the lower-case id at the end", "ignore_app",
           R"({"id":"US.ZOOM.XOS","ignored":true})", [](Settings& s) { s.ignored_apps = {"slack", "US.ZOOM.XOS"}; });
    stored("ignore_app false removes every case form", "ignore_app", R"({"id":"US.ZOOM.XOS","ignored":false})",
           [](Settings& s) { s.ignored_apps = {"slack"}; });
    // The members come in the other order here, which must make no difference.
    stored("ignore_app new id appended", "ignore_app", R"({"ignored":true,"id":"com.hnc.Discord"})",
           [](Settings& s) { s.ignored_apps.push_back("com.hnc.Discord"); });
    // Ids must stay below 200 bytes: 199 is stored, and 200 gets the same "no app" answer as an
    // empty or missing id.
    stored("ignore_app id of 199 bytes", "ignore_app", R"({"id":")" + std::string(199, 'a') + R"(","ignored":true})",
           [](Settings& s) { s.ignored_apps.push_back(std::string(199, 'a')); });
    fails("ignore_app id of 200 bytes", "ignore_app", R"({"id":")" + std::string(200, 'a') + R"(","ignored":true})",
          "no app");
    fails("ignore_app empty id", "ignore_app", R"({"id":"","ignored":true})", "no app");
    fails("ignore_app id not a string", "ignore_app", R"({"id":5,"ignored":true})", "no app");
    fails("ignore_app without id", "ignore_app", R"({"ignored":true})", "no app");
    fails("ignore_app not an object", "ignore_app", R"("slack")", "no app");
    // The id is valid in this case and the next, so the answer is about the ignored member and not
    // "no app".
    fails("ignore_app without ignored", "ignore_app", R"({"id":"slack"})", "expected ignored");
    fails("ignore_app ignored not a boolean", "ignore_app", R"({"id":"slack","ignored":"yes"})", "expected ignored");

    // The first six are real settings that the get answer lists but this command does not change.
    // The others differ from a known key by case or a blank, or are empty. The failure repeats the
    // key exactly as sent, including a trailing blank.
    for (const char* key : {"lang", "last_path", "onboarded", "ignored_apps", "custom_apps", "recent_mic_apps",
                            "Show_tray", "show_tray ", "", "Autostart"})
        fails(std::string("unknown key '") + key + "'", key, "true", std::string("unknown setting ") + key);
    // A string gets the same answer as true did above, so the key decides and not the kind of
    // value.
    fails("unknown key with a value of another kind", "lang", R"("vi")", "unknown setting lang");
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetTable, ::testing::ValuesIn(set_cases()),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become underscores. The index keeps names unique when
                             // two labels turn out alike: "backup_days 7" is case 26, named
                             // backup_days_7_26. Inserting a case shifts the numbers of those
                             // after it.
                             std::string name;
                             // The cast is needed because isalnum has undefined behaviour for a
                             // negative char.
                             for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// The desktop entry itself holds the autostart state: it appears and disappears with the switch,
// and get reports accordingly. No settings file may come into being, yet the tray callback still
// runs once for each successful change.
TEST_F(SettingsCommands, AutostartTurnsTheEntryOnAndOffWithoutWritingTheSettings) {
    load_settings(state, settings_file); // no settings file yet

    EXPECT_EQ(shown(set("autostart", "true")), "null");
    EXPECT_TRUE(fs::exists(autostart_file));
    EXPECT_EQ(testkit::read_file(autostart_file),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quelto\nExec=/usr/bin/quelto-desktop\n"
              "Terminal=false\n");
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_EQ(tray_refreshes, 1);
    EXPECT_EQ(get()["autostart"], true);

    EXPECT_EQ(shown(set("autostart", "false")), "null");
    EXPECT_FALSE(fs::exists(autostart_file));
    EXPECT_EQ(get()["autostart"], false);
    EXPECT_EQ(tray_refreshes, 2);
    EXPECT_FALSE(fs::exists(settings_file));

    // Both refusals must leave the counter at 2, the value reached by the two successful changes.
    EXPECT_EQ(shown(set("autostart", "1")), "failure: expected true or false");
    EXPECT_EQ(shown(set("autostart", R"("true")")), "failure: expected true or false");
    EXPECT_EQ(tray_refreshes, 2);
}

TEST_F(SettingsCommands, AutostartFailureAnswersTheComponentsText) {
    load_settings(state, settings_file);
    // A plain file where the config folder belongs makes creating config/autostart fail with "Not
    // a directory". This works even for an account that ignores folder permissions. It must come
    // after the fixture set the paths and before anything creates that folder.
    testkit::write_file(tmp / "config", "not a folder");
    EXPECT_EQ(shown(set("autostart", "true")), "failure: could not create the autostart folder " +
                                                   (tmp / "config/autostart").string() + ": Not a directory");
    EXPECT_EQ(tray_refreshes, 0);
    EXPECT_EQ(get()["autostart"], false) << "a failed query reports false";
}

TEST_F(SettingsCommands, UnsavedChangeAnswersFailureAndStaysInEffect) {
    start_with(initial_settings());
    const std::string before = testkit::read_file(settings_file);
    // Has to come after start_with, which still needs to write into the folder. The object lives
    // to the end of the test, so the second set call meets the same condition.
    ReadOnlyFolder read_only(settings_dir);
    // GTEST_SKIP returns from the test, so the expectations below run only when the folder really
    // refuses writes.
    if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();

    EXPECT_EQ(shown(set("show_tray", "false")), "failure: could not save settings");
    // The change reaches memory before the save and is not rolled back when the save fails. State
    // and file therefore differ on purpose from here on: show_tray is false in memory, while the
    // file keeps its old bytes.
    EXPECT_EQ(get()["show_tray"], false) << "the value is kept for this run";
    EXPECT_FALSE(state.settings_state.copy().show_tray);
    EXPECT_EQ(testkit::read_file(settings_file), before);
    EXPECT_EQ(tray_refreshes, 1) << "the tray follows the value in effect";
    // A refused value still answers its own text.
    EXPECT_EQ(shown(set("backup_days", "2")), "failure: not one of the choices");
}

// Installed applications as the detection reads them, through the apps list.
struct AppsCase {
    const char* label;
    std::vector<InstalledApp> installed;
    // Order counts, as additions are listed in the order they are stored.
    std::vector<CustomApp> custom;
    std::vector<std::string> ignored;
    // Compared as a whole list, so a row out of place fails just like a missing one.
    std::vector<SettingsApp> expected;
};
void PrintTo(const AppsCase& c, std::ostream* os) { *os << c.label; }

// Needs no folder, environment or state, because settings_apps works from its two arguments alone.
class AppsTable : public ::testing::TestWithParam<AppsCase> {};

TEST_P(AppsTable, ListsMeetingAppsThenUserAdditions) {
    const auto& c = GetParam();
    Settings settings;
    settings.custom_apps = c.custom;
    settings.ignored_apps = c.ignored;
    EXPECT_EQ(settings_apps(c.installed, settings), c.expected);
}

// The three flags are positional and easy to swap: browser, ignored, custom. A user addition is
// thus written with false, false, true.
SettingsApp app(std::string id, std::string name, bool browser = false, bool ignored = false, bool custom = false) {
    return {std::move(id), std::move(name), browser, ignored, custom};
}

// The rows together fix how the list is built. Known meeting apps take the catalogue name and
// appear once per name, while browsers keep their installed name. Browsers follow the others, each
// group sorted by lower-cased name, with ties left in input order. User additions come last,
// unless their id is already listed in any case: "SLACK.EXE" is dropped beside slack.exe. With no
// name function given, the tests are numbered from 0 and the label shows up through PrintTo.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppsTable,
    ::testing::Values(
        AppsCase{"nothing installed or added", {}, {}, {}, {}},
        AppsCase{"other applications are left out", {{"vim", "Vim"}, {"org.gnome.Terminal", "Terminal"}}, {}, {}, {}},
        AppsCase{"two ids of one meeting app show once, the first",
                 {{"zoom.exe", "Zoom for Windows"}, {"us.zoom.xos", "Zoom Workplace"}},
                 {},
                 {},
                 {app("zoom.exe", "Zoom")}},
        AppsCase{"Linux names from desktop entries",
                 {{"zoom", "Zoom Workplace"}, {"firefox-esr", "Firefox ESR"}, {"vim", "Vim"}},
                 {},
                 {},
                 {app("zoom", "Zoom"), app("firefox-esr", "Firefox ESR", true)}},
        AppsCase{"catalogue name, not the installed one", {{"com.microsoft.teams2", "Teams (work or school)"}},
                 {}, {}, {app("com.microsoft.teams2", "Microsoft Teams")}},
        AppsCase{"browsers after the others, each group by lower-cased name",
                 {{"org.mozilla.firefox", "Firefox"},
                  {"slack.exe", "x"},
                  {"com.brave.Browser", "brave"},
                  {"com.hnc.Discord", "y"}},
                 {},
                 {},
                 {app("com.hnc.Discord", "Discord"), app("slack.exe", "Slack"),
                  app("com.brave.Browser", "brave", true), app("org.mozilla.firefox", "Firefox", true)}},
        // Raw bytes would put "Éz" (C3 89) before "éa" (C3 A9).
        AppsCase{"full Unicode lower-casing",
                 {{"com.google.Chrome", "Éz"}, {"com.vivaldi.Vivaldi", "éa"}},
                 {},
                 {},
                 {app("com.vivaldi.Vivaldi", "éa", true), app("com.google.Chrome", "Éz", true)}},
        AppsCase{"a name that is a prefix comes first",
                 {{"com.google.Chrome", "Arc Beta"}, {"company.thebrowser.Browser", "Arc"}},
                 {},
                 {},
                 {app("company.thebrowser.Browser", "Arc", true), app("com.google.Chrome", "Arc Beta", true)}},
        AppsCase{"equal lower-cased names keep their order",
                 {{"com.google.Chrome", "WEB"}, {"com.vivaldi.Vivaldi", "Web"}, {"com.brave.Browser", "web"}},
                 {},
                 {},
                 {app("com.google.Chrome", "WEB", true), app("com.vivaldi.Vivaldi", "Web", true),
                  app("com.brave.Browser", "web", true)}},
        AppsCase{"browser without a name shows its id", {{"com.google.Chrome", ""}}, {}, {},
                 {app("com.google.Chrome", "com.google.Chrome", true)}},
        AppsCase{"user additions in stored order, after the sorted list, once per id",
                 {{"slack.exe", "Slack"}},
                 {{"zz.app", "Zed"}, {"aa.app", "Alpha"}, {"SLACK.EXE", "My Slack"}, {"ZZ.APP", "Zed again"}},
                 {},
                 {app("slack.exe", "Slack"), app("zz.app", "Zed", false, false, true),
                  app("aa.app", "Alpha", false, false, true)}},
        AppsCase{"an addition that names a catalogue id is listed as installed when installed",
                 {{"US.ZOOM.XOS", "Zoom"}},
                 {{"us.zoom.xos", "Zoom (mine)"}},
                 {},
                 {app("US.ZOOM.XOS", "Zoom")}},
        AppsCase{"ignored under ASCII case folding",
                 {{"slack.exe", "Slack"}, {"com.hnc.Discord", "Discord"}},
                 {{"my.app", "Mine"}},
                 {"SLACK.exe", "MY.APP", "us.zoom.xos"},
                 {app("com.hnc.Discord", "Discord"), app("slack.exe", "Slack", false, true),
                  app("my.app", "Mine", false, true, true)}}));

TEST_F(SettingsCommands, AppsComeFromDesktopEntriesInTheDataFolders) {
    // The second argument is a complete line, since an application's id can come from either Icon
    // or Exec.
    auto entry = [](const std::string& name, const std::string& id_line) {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + id_line + "\n";
    };
    // XDG_DATA_DIRS is read before XDG_DATA_HOME: its row for an id wins.
    testkit::write_file(tmp / "share/applications/zoom.desktop", entry("Zoom Workplace", "Icon=us.zoom.xos"));
    // The id is taken from the Exec line here: the folder and the %u argument fall away, leaving
    // org.mozilla.firefox.
    testkit::write_file(tmp / "share/applications/firefox.desktop",
                        entry("Firefox Web Browser", "Exec=/usr/lib/firefox/org.mozilla.firefox %u"));
    testkit::write_file(tmp / "data/applications/slack.desktop", entry("Slack", "Icon=slack.exe"));
    testkit::write_file(tmp / "data/applications/zoom2.desktop", entry("Zoom Client", "Icon=zoom.exe"));
    // The name is chosen to expose a wrong winner. If this entry replaced the one in share, "Aaa
    // Zoom" would sort ahead of "Zoom Client" and the Zoom row would carry us.zoom.xos instead of
    // zoom.exe.
    testkit::write_file(tmp / "data/applications/zoom-copy.desktop", entry("Aaa Zoom", "Icon=us.zoom.xos"));
    // Matches no known meeting app or browser, so it must leave no row.
    testkit::write_file(tmp / "data/applications/editor.desktop", entry("Editor", "Exec=gedit"));
    testkit::write_file(tmp / "data/applications/Discord.desktop", entry("Discord", "Icon=com.hnc.Discord"));
    Settings s;
    // The first addition equals the installed com.hnc.Discord apart from case, so only the second
    // one gets a row of its own.
    s.custom_apps = {{"COM.HNC.DISCORD", "Discord (mine)"}, {"my.meeting.app", "My Meetings"}};
    // Marks the Slack row as ignored despite the capitals, while the row keeps the installed
    // spelling slack.exe.
    s.ignored_apps = {"SLACK.EXE"};
    start_with(s);

    // Installed rows by name: Discord, Firefox Web Browser, Slack, Zoom Client, Zoom Workplace
    // ("Aaa Zoom" lost its id to the earlier folder); "Zoom Client" maps to the name "Zoom"
    // first, so "Zoom Workplace" is left out.
    EXPECT_EQ(get()["apps"].dump(),
              R"([{"id":"com.hnc.Discord","name":"Discord","browser":false,"ignored":false,"custom":false},)"
              R"({"id":"slack.exe","name":"Slack","browser":false,"ignored":true,"custom":false},)"
              R"({"id":"zoom.exe","name":"Zoom","browser":false,"ignored":false,"custom":false},)"
              R"({"id":"org.mozilla.firefox","name":"Firefox Web Browser","browser":true,"ignored":false,"custom":false},)"
              R"({"id":"my.meeting.app","name":"My Meetings","browser":false,"ignored":false,"custom":true}])");
}

TEST(ParseCallAudio, AcceptsTheTwoWordsExactly) {
    EXPECT_EQ(parse_call_audio("system"), "system");
    EXPECT_EQ(parse_call_audio("meeting_apps"), "meeting_apps");
    // Covers near misses in case, outer blanks, punctuation and length; "systemx" shows that a
    // matching beginning is not enough.
    for (const char* other : {"System", " system", "system ", "meeting-apps", "", "systemx"})
        EXPECT_EQ(parse_call_audio(std::string(other)), std::nullopt) << other;
    // A missing value gives no result, the same as an unknown word, so callers cannot tell the two
    // apart from the result.
    EXPECT_EQ(parse_call_audio(std::nullopt), std::nullopt);
}

} // namespace
