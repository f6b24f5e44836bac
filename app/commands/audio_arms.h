// The dispatcher's arms of the audio commands: they take the command's state and arguments
// from the call, run the body of audio_commands.h and answer the call. audio_start and
// audio_stop take their place in the recording line on the calling (main) thread and answer
// later, from the shell's blocking pool. The bodies reach the desktop and the detection state
// through the dispatcher.
#pragma once

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

void audio_start_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_stop_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_room_widen_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_devices_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_room_unheard_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_permissions_arm(const Dispatcher& dispatcher, const shell::Call& call);
void audio_request_permission_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
