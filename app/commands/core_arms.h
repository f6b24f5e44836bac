// The dispatcher's arms of the settings, notes-ready, recorder-window, clipboard and
// recordings-folder and agenda commands: each takes its shared state and arguments from the call in
// table order, runs the body (desktop_settings.h, notes_ready.h, recorder_arms.h) and
// answers the call. The desktop services and the autostart entry come from the dispatcher.
#pragma once

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

void desktop_settings_get_arm(const Dispatcher& dispatcher, const shell::Call& call);
void desktop_settings_set_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_note_taken_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_pending_notes_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_note_ready_arm(const Dispatcher& dispatcher, const shell::Call& call);
// A task: answers from the worker once the recorder window is reused or created.
void app_recorder_open_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_recorder_close_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_recorder_pop_in_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_recorder_pin_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_copy_text_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_open_backups_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_health_ack_arm(const Dispatcher& dispatcher, const shell::Call& call);
// Decodes every event, then the calendar count, replaces the agenda and refreshes the tray.
void app_set_agenda_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
