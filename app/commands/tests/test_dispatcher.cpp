/*
 * Checks how page commands are looked up, how their arguments are read from a JSON or raw-bytes
 * payload, and how their calls are answered, mostly by comparing the exact answer text. A
 * parameterised table sends one payload per row through the dispatcher to an application that all
 * rows share, with its managed states added once before the first row. The other dispatch tests
 * each build their own application, so a missing state or a changed agenda stays inside one test.
 * The last tests use a call object with no application at all and check that it gives one answer
 * however it is copied or dropped.
 */
#include "testing/a11y_bus.h"
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "agenda/agenda.h"
#include "core/app_state.h"
#include "resources/commands.h"
#include "commands/dispatcher.h"
#include "page/health_state.h"
#include "dispatch_call.h"

namespace {

using quelto::match_command;
using shell::Json;

// Lookup compares the whole name byte for byte, so a change of case, a trailing space, a prefix
// and a longer name are all misses. The dev_ names are near misses: dev_lo is one byte short of
// dev_log, dev_lag differs from it in one byte, and dev_statf has the length of dev_state but
// another last letter.
TEST(Matching, ExactBytesOnly) {
    EXPECT_NE(match_command("audio_start"), nullptr);
    EXPECT_EQ(match_command("audio_start")->name, "audio_start");
    // The name ending in permissionx has 28 bytes, one more than the longest name, so it also
    // covers a length that no entry has. The plugin: name is one of the shell's own commands,
    // which this table does not hold.
    for (const char* miss : {"Audio_start", "audio_start ", "audio_sta", "audio_start_now", "", "dev_lo", "dev_lag",
                             "dev_stat", "dev_statf", "app_screen_share_permissionx",
                             "plugin:event|listen"})
        EXPECT_EQ(match_command(miss), nullptr) << miss;
    // The explicit length of 11 keeps the NUL after the ten letters of audio_stop. A view made
    // from the literal alone would end before the NUL and be the valid name.
    EXPECT_EQ(match_command(std::string_view("audio_stop\0", 11)), nullptr);
    EXPECT_NE(match_command("dev_log"), nullptr);
    EXPECT_NE(match_command("dev_state"), nullptr);
    EXPECT_NE(match_command("app_screen_share_permission"), nullptr); // 27 bytes, the longest
}

// The dispatcher's table and the resource manifest are kept apart and must list the same names. A
// command added to only one of them fails the set comparison.
TEST(Matching, EveryNameOfTheTableAndTheManifest) {
    std::set<std::string_view> table, manifest(resources::command_names.begin(), resources::command_names.end());
    for (const auto& c : quelto::command_table()) {
        // Compares addresses, not names, so a name entered twice fails too: lookup can return only
        // one of the two entries, and the other one then differs from its own result.
        EXPECT_EQ(match_command(c.name), &c) << c.name;
        table.insert(c.name);
    }
    EXPECT_EQ(table, manifest);
    // The set holds distinct names, so this pins how many commands there are. Adding or removing a
    // command means changing this number together with the table and the manifest.
    EXPECT_EQ(table.size(), 54u);
}

using commands_test::dispatch;

// One row of the extraction table: a command, its payload and the expected answer. The ok flag is
// compared only when answer is set; in a row with a null answer, such as NullIsAbsent, its value
// is not looked at.
struct ArgCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    const char* command;
    const char* payload; // JSON, or "BYTES" for a raw-bytes payload
    bool ok;
    const char* answer; // nullptr: the arguments were taken (whatever the body then answers)
};

// Tells by its opening words a failure raised while the arguments or states were being collected
// from one that the command body answered itself. It serves the rows without an expected answer,
// where the body may say anything else.
bool is_argument_failure(const std::string& text) {
    return text.starts_with("invalid args") || text.starts_with("invalid channel") ||
           text.starts_with("state not managed");
}

// Shares one application among all rows, because the states are made once for the suite. What one
// command changes in them is still there for the next, so a row must not rely on a fresh state.
class Extraction : public ::testing::TestWithParam<ArgCase> {
protected:
    // gtest runs this once before the first row. The states have to be managed before a command
    // that takes them is dispatched, otherwise the answer is a "state not managed" text instead of
    // the one in the table.
    static void SetUpTestSuite() {
        s_app = std::make_unique<shell::Application>(shell::AppOptions{});
        s_app->handle().manage(std::make_shared<quelto::AppState>());
        s_app->handle().manage(std::make_shared<quelto::Health>());
        s_app->handle().manage(std::make_shared<qagenda::AgendaState>());
    }
    // Destroys the application when the suite ends rather than during static destruction after
    // main, when other globals may already be gone.
    static void TearDownTestSuite() { s_app.reset(); }
    static std::unique_ptr<shell::Application> s_app;
};
std::unique_ptr<shell::Application> Extraction::s_app;

// Builds the payload of the row, dispatches it and compares the outcome. The desktop and the
// environment are locals, so each row that needs them gets new ones.
TEST_P(Extraction, AnswersAsTheTableSays) {
    const auto& c = GetParam();
    // The accessibility request turns on a desktop's switch: a desktop of this test's own.
    std::optional<testkit::PrivateDesktop> desktop;
    // Declared after the desktop, so it is destroyed first, while the desktop whose environment it
    // was given still exists.
    std::optional<testkit::ScopedEnv> on_desktop;
    // The inner emplace creates the desktop and returns it, and its environment goes straight into
    // the scoped one. Every row for onboarding_request gets a desktop, also those that end in
    // "unknown permission"; the other rows leave both optionals empty.
    if (std::string(c.command) == "onboarding_request") on_desktop.emplace(desktop.emplace().env());
    // The alternative held decides the kind of payload: Json is a set of named arguments, a string
    // is a raw-bytes body.
    std::variant<Json, std::string> payload;
    // The marker has to be tested before parsing, since BYTES is not valid JSON. The length of 2
    // takes both bytes and leaves out the terminator of the literal.
    if (std::string(c.payload) == "BYTES") payload = std::string("\x01\x02", 2);
    else payload = Json::parse(c.payload);
    auto a = dispatch(s_app->handle(), c.command, payload);
    // A known name counts as taken even when its arguments are refused, so this holds for the
    // failing rows as well.
    EXPECT_TRUE(a.taken);
    if (c.answer) {
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.text, c.answer);
    } else {
        // Without an expected text the row only claims that the arguments got through.
        // NullIsAbsent, for example, passes a null appId, which must be read like a missing one
        // and not as a value of the wrong type.
        EXPECT_FALSE(is_argument_failure(a.text)) << a.text;
    }
}

// Arguments are read in a fixed order and the first failure is the answer: FirstFailureWins has no
// mcpUrl and a wrong files, and only mcpUrl is reported. In ChannelPlusAndNull the channel "+5"
// and the null micDevice are both accepted, so the complaint falls on echoControl. The numbers sit
// at the limits: 4294967296 is one more than a u32 holds, while DevCard passes
// 18446744073709551615, the largest u64, and reaches the body. A float is refused for an integer
// even when it is whole, as 3.0 is. IconsRepeated shows that an empty id is skipped and a repeated
// one answered once.
INSTANTIATE_TEST_SUITE_P(
    Table, Extraction,
    ::testing::Values(
        ArgCase{"MissingKey", "app_copy_text", "{}", false,
                "invalid args `text` for command `app_copy_text`: command app_copy_text missing required key text"},
        ArgCase{"WrongBool", "app_recorder_pin", R"({"pinned":"yes"})", false,
                "invalid args `pinned` for command `app_recorder_pin`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"VolumeNumber", "audio_room_volume", R"({"volume":0.3})", true, "false"},
        ArgCase{"VolumeText", "audio_room_volume", R"({"volume":"0.3"})", false,
                "invalid args `volume` for command `audio_room_volume`: invalid type: string \"0.3\", expected f64"},
        ArgCase{"BytesPayload", "app_copy_text", "BYTES", false,
                "invalid args `text` for command `app_copy_text`: command app_copy_text expected a value for key text "
                "but the IPC call used a bytes payload"},
        ArgCase{"BytesWithoutArguments", "audio_room_available", "BYTES", true, "false"},
        ArgCase{"BadChannel", "audio_start", R"({"onFrame":"__CHANNEL__:x1"})", false,
                "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
        ArgCase{"ChannelTooBig", "audio_start", R"({"onFrame":"__CHANNEL__:4294967296"})", false,
                "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        ArgCase{"ChannelNotText", "audio_start", R"({"onFrame":7})", false,
                "invalid args `onFrame` for command `audio_start`: invalid type: integer `7`, expected a string"},
        ArgCase{"ChannelPlusAndNull", "audio_start", R"({"onFrame":"__CHANNEL__:+5","micDevice":null,"echoControl":"x"})",
                false, "invalid args `echoControl` for command `audio_start`: invalid type: string \"x\", expected a boolean"},
        ArgCase{"OptionalWrongType", "audio_start", R"({"onFrame":"__CHANNEL__:1","echoControl":"on"})", false,
                "invalid args `echoControl` for command `audio_start`: invalid type: string \"on\", expected a boolean"},
        ArgCase{"NullIsAbsent", "dev_simulate", R"({"event":"x","appId":null})", false, nullptr},
        ArgCase{"NegativeU64", "app_health_ack", R"({"id":-1})", false,
                "invalid args `id` for command `app_health_ack`: invalid value: integer `-1`, expected u64"},
        ArgCase{"U32TooBig", "app_stage_feed_start", R"({"id":4294967296})", false,
                "invalid args `id` for command `app_stage_feed_start`: invalid value: integer `4294967296`, expected u32"},
        ArgCase{"U32Float", "app_stage_feed_start", R"({"id":1.5})", false,
                "invalid args `id` for command `app_stage_feed_start`: invalid type: floating point `1.5`, expected u32"},
        ArgCase{"ListItem", "app_meeting_icons", R"({"ids":["a",1]})", false,
                "invalid args `ids` for command `app_meeting_icons`: invalid type: integer `1`, expected a string"},
        ArgCase{"UnknownAgent", "agent_skills_remove", R"({"agent":"vim"})", false,
                "invalid args `agent` for command `agent_skills_remove`: unknown variant `vim`, expected one of "
                "`claude_code`, `codex`, `cursor`, `opencode`"},
        ArgCase{"FirstFailureWins", "agent_skills_install", R"({"agent":"codex","files":3})", false,
                "invalid args `mcpUrl` for command `agent_skills_install`: command agent_skills_install missing "
                "required key mcpUrl"},
        ArgCase{"SkillFileWithoutContent", "agent_skills_install",
                R"({"agent":"codex","mcpUrl":"u","apiKey":"k","files":[{"path":"SKILL.md","content":""},{"path":"a"}]})",
                false, "invalid args `files` for command `agent_skills_install`: missing field `content`"},
        ArgCase{"SkillFilePathNotText", "agent_skills_install",
                R"({"agent":"codex","mcpUrl":"u","apiKey":"k","files":[{"path":1,"content":""}]})", false,
                "invalid args `files` for command `agent_skills_install`: invalid type: integer `1`, expected a string"},
        ArgCase{"AgendaNotARecord", "app_set_agenda", R"({"events":[1],"calendars":2})", false,
                "invalid args `events` for command `app_set_agenda`: invalid type: integer `1`, expected struct Event"},
        ArgCase{"AgendaArrayEvent", "app_set_agenda",
                R"({"events":[["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z",""]],"calendars":2})", true, "null"},
        ArgCase{"AgendaMissingUrl", "app_set_agenda",
                R"({"events":[{"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z"}],"calendars":2})",
                false, "invalid args `events` for command `app_set_agenda`: missing field `url`"},
        ArgCase{"AgendaEventsFirst", "app_set_agenda", R"({"events":{},"calendars":-1})", false,
                "invalid args `events` for command `app_set_agenda`: invalid type: map, expected a sequence"},
        ArgCase{"AgendaNoEvents", "app_set_agenda", R"({"calendars":1})", false,
                "invalid args `events` for command `app_set_agenda`: command app_set_agenda missing required key events"},
        ArgCase{"CalendarsFloat", "app_set_agenda", R"({"events":[],"calendars":3.0})", false,
                "invalid args `calendars` for command `app_set_agenda`: invalid type: floating point `3.0`, expected u32"},
        ArgCase{"CalendarsNegative", "app_set_agenda", R"({"events":[],"calendars":-1})", false,
                "invalid args `calendars` for command `app_set_agenda`: invalid value: integer `-1`, expected u32"},
        ArgCase{"CalendarsTooBig", "app_set_agenda", R"({"events":[],"calendars":4294967296})", false,
                "invalid args `calendars` for command `app_set_agenda`: invalid value: integer `4294967296`, expected u32"},
        ArgCase{"TaskCommand", "dev_snapshot", R"({"name":"x"})", false, "debug builds on macOS only"},
        ArgCase{"AppInfo", "app_info", R"({"x":1})", true, R"({"version":"0.7.5","os":"linux"})"},
        ArgCase{"FocusOn", "app_focus_on", R"({"on":true})", true, "false"},
        ArgCase{"FocusSettings", "app_open_focus_settings", R"({"kind":3})", true, "null"},
        ArgCase{"SharePermission", "app_screen_share_permission", "{}", true, "true"},
        ArgCase{"DevLog", "dev_log", R"({"message":"hello"})", true, "null"},
        ArgCase{"DevLogNoMessage", "dev_log", "{}", false,
                "invalid args `message` for command `dev_log`: command dev_log missing required key message"},
        ArgCase{"DevState", "dev_state", R"({"any":[1]})", false, "debug builds only"},
        ArgCase{"DevCardNegative", "dev_card_answer", R"({"id":-1,"answer":"x"})", false,
                "invalid args `id` for command `dev_card_answer`: invalid value: integer `-1`, expected u64"},
        ArgCase{"DevCardNoAnswer", "dev_card_answer", R"({"id":1})", false,
                "invalid args `answer` for command `dev_card_answer`: command dev_card_answer missing required key answer"},
        ArgCase{"DevCard", "dev_card_answer", R"({"id":18446744073709551615,"answer":"x"})", false, "debug builds only"},
        ArgCase{"DevDeeplink", "dev_deeplink", R"({"url":"quelto://auth?code=1"})", true, "null"},
        ArgCase{"DevSimulate", "dev_simulate", R"({"event":"x"})", true, "null"},
        ArgCase{"DevSimulateNoEvent", "dev_simulate", R"({"appId":"a"})", false,
                "invalid args `event` for command `dev_simulate`: command dev_simulate missing required key event"},
        ArgCase{"OpenSettingsNoKind", "onboarding_open_settings", "{}", false,
                "invalid args `kind` for command `onboarding_open_settings`: command onboarding_open_settings missing "
                "required key kind"},
        ArgCase{"OpenSettings", "onboarding_open_settings", R"({"kind":"x"})", true, "null"},
        ArgCase{"OnboardingSetNoOn", "onboarding_set", R"({"key":"detect"})", false,
                "invalid args `on` for command `onboarding_set`: command onboarding_set missing required key on"},
        ArgCase{"OnboardingSetOnText", "onboarding_set", R"({"key":"Detect","on":"yes"})", false,
                "invalid args `on` for command `onboarding_set`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"CaptureResetText", "app_screen_share_capture", R"({"reset":"yes"})", false,
                "invalid args `reset` for command `app_screen_share_capture`: invalid type: string \"yes\", expected a "
                "boolean"},
        ArgCase{"CaptureOff", "app_screen_share_capture", R"({"reset":true})", true,
                R"({"status":"off","app":null,"jpeg":null,"width":0,"height":0})"},
        ArgCase{"DegradedText", "app_set_degraded", R"({"degraded":1})", false,
                "invalid args `degraded` for command `app_set_degraded`: invalid type: integer `1`, expected a boolean"},
        ArgCase{"ContextLangNumber", "app_set_context", R"({"lang":1})", false,
                "invalid args `lang` for command `app_set_context`: invalid type: integer `1`, expected a string"},
        ArgCase{"AddNoId", "app_meeting_app_add", "{}", false, "not available on this system yet"},
        ArgCase{"AddNullId", "app_meeting_app_add", R"({"id":null})", false, "not available on this system yet"},
        ArgCase{"AddPromptOnly", "app_meeting_app_add", R"({"prompt":"x"})", false, "not available on this system yet"},
        ArgCase{"AddPromptNumber", "app_meeting_app_add", R"({"prompt":1,"id":"a"})", false,
                "invalid args `prompt` for command `app_meeting_app_add`: invalid type: integer `1`, expected a string"},
        ArgCase{"RemoveNoId", "app_meeting_app_remove", "{}", false,
                "invalid args `id` for command `app_meeting_app_remove`: command app_meeting_app_remove missing "
                "required key id"},
        ArgCase{"RequestCamera", "onboarding_request", R"({"kind":"camera"})", false, "unknown permission camera"},
        ArgCase{"RequestMicrophoneCase", "onboarding_request", R"({"kind":"Microphone"})", false,
                "unknown permission Microphone"},
        ArgCase{"RequestAccessibility", "onboarding_request", R"({"kind":"accessibility"})", true, "null"},
        ArgCase{"IconsEmpty", "app_meeting_icons", R"({"ids":[]})", true, "{}"},
        ArgCase{"IconsRepeated", "app_meeting_icons", R"({"ids":["a","","a"]})", true, R"({"a":null})"},
        ArgCase{"TaskCommandArgs", "dev_snapshot", R"({})", false,
                "invalid args `name` for command `dev_snapshot`: command dev_snapshot missing required key name"}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments must be read completely before the command touches anything. One good agenda is
// stored first, then three bad ones are sent, and both the stored agenda and the count of tray
// refreshes have to stay as the good one left them.
TEST(Dispatch, AgendaFailureLeavesAgendaAndTrayAlone) {
    shell::Application app(shell::AppOptions{});
    auto agenda = std::make_shared<qagenda::AgendaState>();
    auto services = std::make_shared<quelto::DesktopCalls>();
    int refreshed = 0;
    // The counter stands in for the tray. The lambda holds it by reference, so it may only be
    // called while this test is running.
    services->refresh_tray = [&] { ++refreshed; };
    app.handle().manage(agenda);
    // Uses a dispatcher built around these services, since the plain dispatch helper would not
    // reach the counter.
    auto dispatcher = commands_test::dispatcher_with(services);
    // The start has an offset of +07:00 while the end is in UTC, and the url is empty but present,
    // which is enough for a required field.
    const char* good = R"({"events":[{"id":"a","name":"n","start":"2026-01-01T10:00:00+07:00","end":"2026-01-01T11:00:00Z","url":""}],"calendars":4})";
    auto a = dispatch(dispatcher, app.handle(), "app_set_agenda", Json::parse(good));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(refreshed, 1);
    // The first payload has a valid event before an incomplete one, so storing events one by one
    // would show. The second has a valid empty list and fails only at calendars, so storing the
    // events early would clear the agenda. In the third, the start has no UTC offset.
    for (const char* bad : {
             R"({"events":[{"id":"b","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":""},{"id":"c"}],"calendars":1})",
             R"({"events":[],"calendars":3.0})",
             R"({"events":[{"id":"b","name":"n","start":"2026-01-01T10:00:00","end":"2026-01-01T11:00:00Z","url":""}],"calendars":1})"}) {
        auto b = dispatch(dispatcher, app.handle(), "app_set_agenda", Json::parse(bad));
        EXPECT_FALSE(b.ok) << bad;
        EXPECT_TRUE(b.text.starts_with("invalid args `")) << b.text;
    }
    // Still the single refresh of the good agenda; the three refused ones caused none.
    EXPECT_EQ(refreshed, 1);
    // The agenda is read under its own mutex, which is also held through the remaining checks.
    std::lock_guard lock(agenda->mutex);
    ASSERT_EQ(agenda->events.size(), 1u);
    EXPECT_EQ(agenda->events[0].id, "a");
    // 10:00 at +07:00 is 03:00 in UTC, so this fails if the offset is dropped or applied with the
    // wrong sign.
    EXPECT_EQ(agenda->events[0].start, *qagenda::parse_date_time("2026-01-01T03:00:00Z"));
    EXPECT_EQ(agenda->calendars, 4u);
}

// A reference is the exact prefix followed by a decimal number that fits a u32, with at most one
// plus sign before it. 4294967295 is the largest accepted and 4294967296 is refused rather than
// wrapped to 0.
TEST(Channels, ReferenceForm) {
    EXPECT_EQ(shell::parse_channel_ref("__CHANNEL__:5"), 5u);
    EXPECT_EQ(shell::parse_channel_ref("__CHANNEL__:+5"), 5u);
    EXPECT_EQ(shell::parse_channel_ref("__CHANNEL__:4294967295"), 4294967295u);
    // Covers a missing number, a minus, a doubled plus, a value too large, a space, a prefix in
    // the wrong case, trailing text and a missing prefix. Each must give an empty result, not a
    // partly read number.
    for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:++1", "__CHANNEL__:4294967296",
                            "__CHANNEL__: 1", "__channel__:1", "__CHANNEL__:1x", "5"})
        EXPECT_FALSE(shell::parse_channel_ref(bad).has_value()) << bad;
}

// Separates two kinds of failure. A known command whose state was not managed is answered with an
// error, while an unknown name is not taken at all, which leaves the call to whoever else may
// handle it.
TEST(Dispatch, MissingStateAndUnknownNames) {
    shell::Application app(shell::AppOptions{});
    auto a = dispatch(app.handle(), "audio_stop", Json::object());
    EXPECT_FALSE(a.ok);
    // The text names both the parameter and the command, so whoever reads it can tell which state
    // has to be managed.
    EXPECT_EQ(a.text, "state not managed for field `state` on command `audio_stop`. You must call `.manage()` before "
                      "using this command");
    auto unknown = dispatch(app.handle(), "audio_stop_now", Json::object());
    EXPECT_FALSE(unknown.taken);
}

// An acknowledgement may not run ahead of the pings. Two pings are made, so an answer for id
// 1000000 counts as an answer for ping 2, and ping 3 is still open afterwards.
TEST(Dispatch, HealthAckAnswersNullAndStopsAtTheLastPing) {
    shell::Application app(shell::AppOptions{});
    // The argument is valid here, so the missing state is the only reason to fail. The same
    // application then gets the state and the same command succeeds.
    auto missing = dispatch(app.handle(), "app_health_ack", Json::parse(R"({"id":1})"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text.starts_with("state not managed for field `health`")) << missing.text;

    auto health = std::make_shared<quelto::Health>();
    app.handle().manage(health);
    health->next_ping();
    health->next_ping();
    // An id far too high is no error for the page: it gets null, and only the stored number is
    // held back.
    auto a = dispatch(app.handle(), "app_health_ack", Json::parse(R"({"id":1000000})"));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(health->answered.load(), 2u);
    EXPECT_FALSE(health->is_answered(3));
}

// A command that runs as a task must return from dispatch before it answers, and must answer on
// another thread. Blocking all workers first makes this certain rather than a matter of timing.
TEST(Dispatch, TaskAnswersLaterFromAWorker) {
    shell::Application app(shell::AppOptions{});
    app.handle().manage(std::make_shared<quelto::AppState>());
    // One mutex and one condition variable serve both directions: gate lets the workers go, done
    // tells the test that the answer has come.
    std::mutex m;
    std::condition_variable cv;
    bool gate = false, answered_before_return = false, done = false;
    std::thread::id answer_thread;
    // Hold every worker until the dispatch has returned: the task queues behind them.
    for (std::size_t i = 0; i < app.handle().tasks().worker_count(); ++i) {
        // One blocking job per worker fills the pool, so a task spawned later cannot start until
        // the gate opens.
        app.handle().tasks().spawn([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return gate; });
        });
    }
    bool taken = commands_test::dispatcher_with().dispatch(
        shell::Call::native("onboarding_status", Json::object(), "main", "", app.handle(), [&](bool, std::string) {
            std::lock_guard lock(m);
            // Noted inside the callback, as only the answering thread can tell its own id. It is
            // written under the mutex together with done, so the test sees both or neither.
            answer_thread = std::this_thread::get_id();
            done = true;
            cv.notify_all();
        }));
    {
        // With every worker held, done can be true here only if the answer was given on the
        // calling thread. It is read before the gate opens, because afterwards a worker could set
        // it at any moment.
        std::lock_guard lock(m);
        answered_before_return = done;
        gate = true;
    }
    // Notified after the lock is released, so the woken workers can take the mutex at once. All of
    // them wait on this variable, hence notify_all.
    cv.notify_all();
    std::unique_lock lock(m);
    // The limit turns a lost answer into a failure instead of a hang. The lock is held again once
    // the wait returns, so the thread id is read under it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_TRUE(taken);
    EXPECT_FALSE(answered_before_return);
    EXPECT_NE(answer_thread, std::this_thread::get_id());
}

// Copies of a call share one answer: the first resolve or reject counts and later ones do nothing.
// A call whose last copy goes away unanswered is rejected, so a page never waits on it forever.
TEST(Call, AnsweredExactlyOnceAndNeverLeftHanging) {
    std::vector<std::pair<bool, std::string>> answers;
    {
        auto call = shell::Call::native("x", Json::object(), "main", "", {}, [&](bool ok, std::string text) {
            answers.emplace_back(ok, text);
        });
        auto copy = call;
        // The copy answers first, so the rejection through the original must be ignored, and the
        // original must still report itself as answered.
        copy.resolve(1);
        call.reject("late");
        EXPECT_TRUE(call.answered());
    }
    // Checked after both copies are destroyed, so this also shows that ending an answered call
    // adds no second answer.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(true, std::string("1")));
    answers.clear();
    { auto dropped = shell::Call::native("y", Json::object(), "main", "", {}, [&](bool ok, std::string text) {
          answers.emplace_back(ok, text);
      }); }
    // The call was dropped at the end of its block without an answer, and its destruction gave
    // this one failure with the fixed text.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(false, std::string(shell::dropped_call_text)));
}

// Keys are written in the order they were added and without spaces. Sorted keys would put channels
// before sample_rate, and the text comparison would fail.
TEST(Call, ResolveWritesCompactJsonInRecordOrder) {
    std::string text;
    auto call = shell::Call::native("x", Json::object(), "main", "", {}, [&](bool, std::string t) { text = t; });
    Json record = Json::object();
    record["sample_rate"] = 16000;
    record["channels"] = 2;
    record["mic_name"] = "Mic";
    call.resolve(record);
    EXPECT_EQ(text, R"({"sample_rate":16000,"channels":2,"mic_name":"Mic"})");
}

} // namespace
