/*
 * Looks up a page command by name in a table fixed at compile time and runs the function in its
 * row. The lookup goes through an index by name length that is built from the table by the
 * compiler, and a static check ties the two together. Inline and handler rows run on the calling
 * thread; both task kinds are queued on the application's task pool with their own copies of the
 * call and the dispatcher. Arms usually read their own arguments, while commands without real work
 * let the row's lists drive the checks. Each path that takes a call has to answer it, by resolve
 * or reject.
 */
#include "commands/dispatcher.h"

#include <cstring>
#include <exception>

#include "agenda/agenda.h"
#include "core/app_state.h"
#include "commands/agent_skills_arms.h"
#include "commands/audio_arms.h"
#include "commands/command_args.h"
#include "commands/context_arms.h"
#include "commands/core_arms.h"
#include "commands/meeting_app_arms.h"
#include "commands/screen_share_arms.h"
#include "commands/stage_arms.h"
#include "commands/stage_feed_arms.h"
#include "page/health_state.h"
#include "core/names.h"
#include "log/log.h"

namespace quelto {

namespace {

constexpr std::string_view log_target = "quelto_desktop::dispatch";

using M = CommandMode;
using K = ArgKind;
using S = StateKind;

// Bodies that live entirely in the dispatcher.
void room_volume(const Dispatcher&, const shell::Call& call) {
    // The room mix has no volume of its own on this platform.
    auto volume = Args(call).number("volume");
    // The argument is checked although its value is not used, so a bad volume is still reported to
    // the page.
    if (!volume.ok()) return call.reject(volume.failure);
    call.resolve(false);
}
void room_available(const Dispatcher&, const shell::Call& call) { call.resolve(false); }

// Declared here because after_arguments calls it with types already known, and such names are
// looked up where the template is written.
bool take_all(const CommandSpec& spec, const shell::Call& call);

// Takes the command's states and arguments as its table row lists them, then answers.
template <class Answer>
void after_arguments(const shell::Call& call, Answer answer) {
    // The lookup is dereferenced without a test because an arm is reached through dispatch, which
    // has already found this same name. When take_all returns false it has rejected the call
    // itself, so nothing more may be answered.
    if (take_all(*match_command(call.command()), call)) answer();
}

void app_info(const Dispatcher&, const shell::Call& call) {
    shell::Json info = shell::Json::object();
    info["version"] = std::string(app_version);
    info["os"] = std::string(build_os);
    call.resolve(info);
}
// Focus modes and screen-share permission have no desktop side on this platform.
void app_focus_on(const Dispatcher&, const shell::Call& call) { call.resolve(false); }
// Answers without going through after_arguments, so it suits rows that list no states or
// arguments.
void answer_true(const Dispatcher&, const shell::Call& call) { call.resolve(true); }
// Shared by commands that have nothing to do here. The page gets null, but a missing or mistyped
// argument still fails as the row describes.
void answer_null(const Dispatcher&, const shell::Call& call) {
    after_arguments(call, [&] { call.resolve(nullptr); });
}
// The developer commands do no work in this build; their arguments are still checked.
void debug_builds_only(const Dispatcher&, const shell::Call& call) {
    after_arguments(call, [&] { call.reject(text_debug_builds_only); });
}
void dev_snapshot(const Dispatcher&, const shell::Call& call) {
    after_arguments(call, [&] { call.reject(text_debug_builds_macos_only); });
}

// Row order matters only for the indices stored in the buckets, which are rebuilt with each
// compile. A row holds name, mode, states, arguments and arm. The states and arguments are not
// enforced for each arm: take_all reads them for arms that use after_arguments, while others, such
// as room_volume, fetch their own. Changing a list here therefore does not change what such an arm
// reads, and both must be edited together.
constexpr std::array<CommandSpec, 54> table = {{
    {"audio_start", M::inline_arm, {S::app_state}, {{{"onFrame", K::channel}, {"micDevice", K::optional_text}, {"echoControl", K::optional_boolean}}}, audio_start_arm},
    {"audio_stop", M::inline_arm, {S::app_state}, {}, audio_stop_arm},
    {"audio_room_volume", M::inline_arm, {}, {{{"volume", K::number}}}, room_volume},
    {"audio_room_available", M::inline_arm, {}, {}, room_available},
    {"audio_room_unheard", M::inline_task, {S::app_state}, {}, audio_room_unheard_arm},
    {"audio_permissions", M::inline_task, {}, {}, audio_permissions_arm},
    {"audio_request_permission", M::task, {}, {{{"kind", K::text}}}, audio_request_permission_arm},
    {"app_set_context", M::handler, {S::app_state}, {{{"lang", K::optional_text}, {"lastPath", K::optional_text}}}, app_set_context_arm},
    {"app_copy_text", M::inline_arm, {}, {{{"text", K::text}}}, app_copy_text_arm},
    {"app_recorder_open", M::inline_task, {}, {{{"url", K::text}}}, app_recorder_open_arm},
    {"app_recorder_close", M::inline_arm, {}, {}, app_recorder_close_arm},
    {"app_recorder_pop_in", M::inline_arm, {}, {}, app_recorder_pop_in_arm},
    {"app_note_taken", M::inline_arm, {S::notes}, {{{"id", K::text}}}, app_note_taken_arm},
    {"app_pending_notes", M::inline_arm, {S::notes}, {}, app_pending_notes_arm},
    {"app_note_ready", M::inline_arm, {S::notes, S::app_state}, {{{"id", K::text}, {"title", K::text}, {"path", K::text}}}, app_note_ready_arm},
    {"app_health_ack", M::inline_arm, {S::health}, {{{"id", K::u64}}}, app_health_ack_arm},
    {"desktop_settings_get", M::inline_arm, {S::app_state}, {}, desktop_settings_get_arm},
    {"desktop_settings_set", M::inline_arm, {S::app_state}, {{{"key", K::text}, {"value", K::value}}}, desktop_settings_set_arm},
    {"app_meeting_icons", M::task, {}, {{{"ids", K::text_list}}}, app_meeting_icons_arm},
    {"app_meeting_app_add", M::task, {}, {{{"prompt", K::optional_text}, {"id", K::optional_text}}}, app_meeting_app_add_arm},
    {"app_meeting_candidates", M::task, {S::app_state}, {}, app_meeting_candidates_arm},
    {"app_meeting_app_remove", M::handler, {S::app_state}, {{{"id", K::text}}}, app_meeting_app_remove_arm},
    {"agent_skills_list", M::handler, {}, {}, agent_skills_list_arm},
    {"agent_skills_install", M::handler, {}, {{{"agent", K::agent}, {"mcpUrl", K::text}, {"apiKey", K::text}, {"files", K::record_list}}}, agent_skills_install_arm},
    {"agent_skills_remove", M::handler, {}, {{{"agent", K::agent}}}, agent_skills_remove_arm},
    {"app_screen_share_capture", M::task, {S::app_state}, {{{"reset", K::boolean}}}, app_screen_share_capture_arm},
    {"app_screen_share_permission", M::handler, {}, {}, answer_true},
    {"app_stage_screens", M::handler, {}, {}, app_stage_screens_arm},
    {"app_stage_open", M::task, {}, {{{"key", K::text}, {"url", K::text}}}, app_stage_open_arm},
    {"app_stage_close", M::handler, {}, {{{"key", K::text}}}, app_stage_close_arm},
    {"app_stage_aside", M::handler, {}, {{{"key", K::text}}}, app_stage_aside_arm},
    {"app_stage_windows", M::task, {}, {}, app_stage_windows_arm},
    {"app_stage_feed_start", M::handler, {}, {{{"id", K::u32}}}, app_stage_feed_start_arm},
    {"app_stage_feed_stop", M::handler, {}, {}, app_stage_feed_stop_arm},
    {"app_open_focus_settings", M::handler, {}, {}, answer_null},
    {"app_set_agenda", M::handler, {S::agenda}, {{{"events", K::value}, {"calendars", K::u32}}}, app_set_agenda_arm},
    {"onboarding_status", M::task, {S::app_state}, {}, onboarding_status_arm},
    {"onboarding_request", M::task, {}, {{{"kind", K::text}}}, onboarding_request_arm},
    {"onboarding_open_settings", M::handler, {}, {{{"kind", K::text}}}, answer_null},
    {"onboarding_set", M::handler, {S::app_state}, {{{"key", K::text}, {"on", K::boolean}}}, onboarding_set_arm},
    {"onboarding_done", M::handler, {S::app_state}, {}, onboarding_done_arm},
    {"dev_log", M::handler, {}, {{{"message", K::text}}}, answer_null},
    {"dev_simulate", M::handler, {}, {{{"event", K::text}, {"appId", K::optional_text}}}, answer_null},
    {"dev_card_answer", M::handler, {}, {{{"id", K::u64}, {"answer", K::text}}}, debug_builds_only},
    {"dev_deeplink", M::handler, {}, {{{"url", K::text}}}, answer_null},
    {"dev_snapshot", M::task, {}, {{{"name", K::text}}}, dev_snapshot},
    {"app_info", M::handler, {}, {}, app_info},
    {"audio_devices", M::inline_arm, {}, {}, audio_devices_arm},
    {"audio_room_widen", M::inline_arm, {}, {}, audio_room_widen_arm},
    {"app_recorder_pin", M::inline_arm, {}, {{{"pinned", K::boolean}}}, app_recorder_pin_arm},
    {"app_set_degraded", M::handler, {S::app_state}, {{{"degraded", K::boolean}}}, app_set_degraded_arm},
    {"app_open_backups", M::inline_arm, {}, {}, app_open_backups_arm},
    {"app_focus_on", M::handler, {}, {}, app_focus_on},
    {"dev_state", M::handler, {}, {}, debug_builds_only},
}};

// Length of the longest name, app_screen_share_permission. A longer command fails the static check
// until this is raised.
constexpr std::size_t max_name = 27;
// Has to stay above the largest number of names that share a length, so that each bucket keeps at
// least one 0xff as its end mark.
constexpr std::size_t max_per_length = 10;

// Indices into `table` by name length, terminated by 0xff.
constexpr auto make_buckets() {
    // One more than max_name, so that the length itself can be the index, from 0 to 27.
    std::array<std::array<std::uint8_t, max_per_length>, max_name + 1> buckets{};
    for (auto& b : buckets)
        for (auto& i : b) i = 0xff;
    // Puts each row's index into the first free slot for its length. dev_log is row 41, counted
    // from 0, and the one name with seven letters, so buckets[7] holds 41 followed by 0xff.
    // Indices are bytes and 0xff is reserved, which limits the table to 255 rows. Overfilling a
    // bucket would index outside the array, which the compiler refuses in a constant expression.
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto& b = buckets[table[i].name.size()];
        std::size_t n = 0;
        while (b[n] != 0xff) ++n;
        b[n] = static_cast<std::uint8_t>(i);
    }
    return buckets;
}
constexpr auto buckets = make_buckets();

// Evaluated by the compiler, so a wrong edit to the table stops the build instead of failing at
// run time.
constexpr bool table_is_sound() {
    std::size_t inline_arms = 0, handlers = 0, tasks = 0;
    for (const auto& c : table) {
        // Also catches a table size that was raised without adding a row: the extra entry has an
        // empty name, and length 0 is below 7. The same limits stand in match_command and must
        // change with these.
        if (c.name.size() < 7 || c.name.size() > max_name) return false;
        // Both inline kinds count together here, although dispatch queues inline_task like a task.
        if (c.mode == M::inline_arm || c.mode == M::inline_task) ++inline_arms;
        if (c.mode == M::handler) ++handlers;
        if (c.mode == M::task) ++tasks;
    }
    std::size_t longest_bucket = 0;
    for (const auto& b : buckets) {
        std::size_t n = 0;
        while (n < max_per_length && b[n] != 0xff) ++n;
        longest_bucket = n > longest_bucket ? n : longest_bucket;
    }
    // The expected counts add up to the 54 rows. Adding, removing or changing the mode of a
    // command means updating them here.
    return inline_arms == 20 && handlers == 24 && tasks == 10 && longest_bucket < max_per_length;
}
static_assert(table_is_sound());

// Takes the states and arguments in table order; the first failure answers the call.
bool take_all(const CommandSpec& spec, const shell::Call& call) {
    for (auto state : spec.states) {
        std::string failure;
        switch (state) {
        // Leaves the switch, not the loop. Unused state slots are none, and failure stays empty
        // for them.
        case S::none: break;
        case S::app_state: failure = take_state<AppState>(call, "state").failure; break;
        case S::health: failure = take_state<Health>(call, "health").failure; break;
        case S::agenda: failure = take_state<qagenda::AgendaState>(call, "agenda").failure; break;
        // These state types arrive with their subsystems; until then they are not checked.
        case S::notes: break;
        }
        if (!failure.empty()) {
            call.reject(failure);
            return false;
        }
    }
    Args args(call);
    for (const auto& a : spec.args) {
        // Slots that a row does not fill have an empty key, so the first one marks the end of the
        // list.
        if (a.key.empty()) break;
        std::string failure;
        switch (a.kind) {
        case K::text: failure = args.text(a.key).failure; break;
        case K::optional_text: failure = args.optional_text(a.key).failure; break;
        case K::boolean: failure = args.boolean(a.key).failure; break;
        case K::optional_boolean: failure = args.optional_boolean(a.key).failure; break;
        case K::number: failure = args.number(a.key).failure; break;
        case K::u32: failure = args.u32(a.key).failure; break;
        case K::u64: failure = args.u64(a.key).failure; break;
        case K::text_list: failure = args.text_list(a.key).failure; break;
        case K::value: failure = args.value(a.key).failure; break;
        case K::record_list: failure = args.record_list(a.key).failure; break;
        case K::channel: failure = args.channel(a.key).failure; break;
        case K::agent: failure = args.agent(a.key).failure; break;
        }
        if (!failure.empty()) {
            call.reject(failure);
            return false;
        }
    }
    return true;
}

// With an arm set, the row's states and arguments are not checked here; that is left to the arm.
// Without one they are checked first, so a bad argument is reported ahead of the "not available"
// text.
void run_arm(const CommandSpec& spec, const Dispatcher& dispatcher, const shell::Call& call) {
    if (spec.arm) return spec.arm(dispatcher, call);
    if (take_all(spec, call)) call.reject(text_not_available);
}

} // namespace

const std::array<CommandSpec, 54>& command_table() { return table; }

const CommandSpec* match_command(std::string_view name) {
    // This must come before the bucket access: a name of 28 or more bytes would index past the
    // last bucket.
    if (name.size() < 7 || name.size() > max_name) return nullptr;
    for (auto index : buckets[name.size()]) {
        if (index == 0xff) break;
        const auto& candidate = table[index].name;
        // Comparing name.size() bytes is enough and stays inside both strings, because a bucket
        // holds names of exactly that length.
        if (std::memcmp(candidate.data(), name.data(), name.size()) == 0) return &table[index];
    }
    return nullptr;
}

Dispatcher::Dispatcher(std::shared_ptr<const DesktopCalls> desktop, std::shared_ptr<const Autostart> autostart,
                       std::shared_ptr<detect::DetectState> detect, std::shared_ptr<RecorderFlags> recorder,
                       std::shared_ptr<Cards> cards, std::shared_ptr<qrec::RecordingSlot> recording)
    : m_desktop(std::move(desktop)), m_autostart(std::move(autostart)), m_detect(std::move(detect)),
      m_recorder(std::move(recorder)), m_cards(std::move(cards)), m_recording(std::move(recording)) {}

// This and the three calls below test the function first, since calling an empty std::function
// throws std::bad_function_call. The desktop pointer itself is not tested and must not be null.
void Dispatcher::refresh_tray() const {
    if (m_desktop->refresh_tray) m_desktop->refresh_tray();
}

void Dispatcher::close_recorder_window() const {
    if (m_desktop->close_recorder_window) m_desktop->close_recorder_window();
}

void Dispatcher::show_main_window() const {
    if (m_desktop->show_main_window) m_desktop->show_main_window();
}

void Dispatcher::show_notification(std::string_view title, std::string_view body) const {
    if (m_desktop->show_notification) m_desktop->show_notification(title, body);
}

// False means that no row has this name and the call is still unanswered, for the caller to deal
// with. True means that the call was taken, even when it ended in a rejection.
bool Dispatcher::dispatch(shell::Call call) const {
    const CommandSpec* spec = match_command(call.command());
    if (!spec) return false;
    // task and inline_task are treated alike from here on; the other two modes finish their arm
    // before dispatch returns.
    if (spec->mode != CommandMode::task && spec->mode != CommandMode::inline_task) {
        run_arm(*spec, *this, call);
        return true;
    }
    // The handle is dropped at once; an exception in the body answers the page.
    auto app = call.app();
    // The task may outlive this dispatcher and the caller's call, so it holds copies of both; the
    // copied dispatcher shares the services and keeps them alive. The row pointer can be captured
    // as it is, because the table lives as long as the program. An invalid application handle
    // skips the spawn and counts as not queued.
    bool queued = app.valid() && app.tasks().spawn([spec, call, self = *this] {
        run_answering_failures(call, [&] { run_arm(*spec, self, call); });
    });
    // Without this answer the page would wait for a task that never runs. The function still
    // returns true, because the name was known.
    if (!queued) call.reject("the application is shutting down");
    return true;
}

void run_answering_failures(const shell::Call& call, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        // Logged before the rejection, so the failure is on record with the command's name
        // whatever becomes of the answer.
        qlog::error(log_target, "command task failed", {{"command", call.command()}, {"error", e.what()}});
        call.reject(e.what());
    }
}

} // namespace quelto
