// The dispatcher's arms of the stage commands: app_stage_screens, app_stage_aside and
// app_stage_close answer on the main thread; app_stage_open runs as a task and answers from it.
#pragma once

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

void app_stage_screens_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_stage_open_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_stage_aside_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_stage_close_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
