/*
 * Connects page commands to the functions that do the work: an arm takes the managed state and
 * arguments its command needs, rejects on the first failure and passes the function's result to
 * answer. The order of the checks therefore decides which failure the page sees when several
 * apply. Desktop actions such as the tray refresh or closing a window are mostly handed over as
 * small callbacks, so those functions need not know the dispatcher. The health and agenda arms
 * instead act on their state directly and resolve with null.
 */
#include "commands/core_arms.h"

#include "core/app_state.h"
#include "agenda/agenda.h"
#include "commands/arm_support.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "commands/desktop_settings.h"
#include "page/health_state.h"
#include "notes_ready/notes_ready.h"
#include "page/recorder_arms.h"
#include "page/recorder_window.h"

#include <memory>

namespace quelto {

void desktop_settings_get_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    answer(call, desktop_settings_get(**state, dispatcher.autostart()));
}

void desktop_settings_set_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    Args args(call);
    auto key = args.text("key");
    if (!key.ok()) return call.reject(key.failure);
    // Taken as raw JSON of whatever kind, null included; this arm checks only that the key is
    // present.
    auto value = args.value("value");
    if (!value.ok()) return call.reject(value.failure);
    // Captures the dispatcher by reference, so it may be called only while this arm is running and
    // must not be stored.
    auto refresh_tray = [&] { dispatcher.refresh_tray(); };
    answer(call, desktop_settings_set(**state, dispatcher.autostart(), refresh_tray, *key, *value));
}

void app_note_taken_arm(const Dispatcher&, const shell::Call& call) {
    auto notes = take_state<NotesReady>(call, "notes");
    if (!notes.ok()) return call.reject(notes.failure);
    auto id = Args(call).text("id");
    if (!id.ok()) return call.reject(id.failure);
    answer(call, app_note_taken(**notes, *id));
}

void app_pending_notes_arm(const Dispatcher&, const shell::Call& call) {
    auto notes = take_state<NotesReady>(call, "notes");
    if (!notes.ok()) return call.reject(notes.failure);
    answer(call, app_pending_notes(**notes));
}

void app_note_ready_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    // Notes are taken before the application state, so when neither is managed the failure names
    // the field notes.
    auto notes = take_state<NotesReady>(call, "notes");
    if (!notes.ok()) return call.reject(notes.failure);
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    Args args(call);
    auto id = args.text("id");
    if (!id.ok()) return call.reject(id.failure);
    auto title = args.text("title");
    if (!title.ok()) return call.reject(title.failure);
    auto path = args.text("path");
    if (!path.ok()) return call.reject(path.failure);
    // The callbacks hold references and are meant for this call only. The title parameter of the
    // second one is the notification's own and hides the title argument read above.
    const NotesDesktop desktop{[&] { dispatcher.refresh_tray(); }, [&](std::string_view title, std::string_view body) {
                                   dispatcher.show_notification(title, body);
                               }};
    answer(call, app_note_ready(**notes, **state, desktop, *id, *title, *path));
}

void app_recorder_open_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    // Only the kind is checked here: a string of whatever content is passed on to
    // app_recorder_open.
    auto url = Args(call).text("url");
    if (!url.ok()) return call.reject(url.failure);
    answer(call, app_recorder_open(call.app(), dispatcher.recorder(), *url));
}

void app_recorder_close_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    // Nothing is taken from the call, so this arm has no rejection of its own.
    answer(call, app_recorder_close([&] { dispatcher.close_recorder_window(); }));
}

void app_recorder_pop_in_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    // Both actions are passed as callbacks, which leaves it to app_recorder_pop_in when and in
    // which order they run.
    answer(call, app_recorder_pop_in([&] { dispatcher.close_recorder_window(); },
                                     [&] { dispatcher.show_main_window(); }));
}

void app_recorder_pin_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto pinned = Args(call).boolean("pinned");
    if (!pinned.ok()) return call.reject(pinned.failure);
    answer(call, app_recorder_pin(dispatcher.recorder(), *pinned));
}

void app_copy_text_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto text = Args(call).text("text");
    if (!text.ok()) return call.reject(text.failure);
    // Hands over just the clipboard setter, not the whole desktop.
    answer(call, app_copy_text(dispatcher.desktop().set_clipboard_text, *text));
}

void app_open_backups_arm(const Dispatcher&, const shell::Call& call) { answer(call, app_open_backups()); }

void app_health_ack_arm(const Dispatcher&, const shell::Call& call) {
    auto health = take_state<Health>(call, "health");
    if (!health.ok()) return call.reject(health.failure);
    // Read as a 64-bit integer, so large ids stay exact; a negative or fractional id is rejected.
    auto id = Args(call).u64("id");
    if (!id.ok()) return call.reject(id.failure);
    (*health)->acknowledge(*id);
    // The page gets null for every well-formed id, since no result of acknowledge is looked at.
    call.resolve(nullptr);
}

void app_set_agenda_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto agenda = take_state<qagenda::AgendaState>(call, "agenda");
    if (!agenda.ok()) return call.reject(agenda.failure);
    Args args(call);
    // Taken raw because the shape of the events is checked by decode_events, not by Args.
    auto raw = args.value("events");
    if (!raw.ok()) return call.reject(raw.failure);
    auto events = qagenda::decode_events(*raw);
    // The decoder gives only a reason, so key and command are added here in the same form as the
    // other argument failures.
    if (!events) return call.reject(fill(text_invalid_args, {"events", call.command(), events.error()}));
    auto calendars = args.u32("calendars");
    if (!calendars.ok()) return call.reject(calendars.failure);
    // Reached only when both arguments are good, so a failure keeps the old agenda. With valid
    // events and calendars at -1, the events are decoded but the u32 read rejects the call before
    // anything is replaced. The events are moved out here and must not be used afterwards.
    qagenda::replace_agenda(**agenda, std::move(*events), *calendars);
    dispatcher.refresh_tray();
    call.resolve(nullptr);
}

} // namespace quelto
