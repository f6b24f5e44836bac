// The dispatcher's arms of the coding-agent skill commands: they take the arguments from the
// call on the calling (main) thread, then run the body of agent_skills.h on a thread of their
// own, one command after another in the order they came, and answer from there. The API key
// is passed on and never logged.
#pragma once

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

void agent_skills_list_arm(const Dispatcher& dispatcher, const shell::Call& call);
void agent_skills_install_arm(const Dispatcher& dispatcher, const shell::Call& call);
void agent_skills_remove_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
