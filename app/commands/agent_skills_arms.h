// The dispatcher's arms of the coding-agent skill commands: they take the arguments from the
// call, run the body of agent_skills.h on the calling (main) thread and answer before they
// return. The API key is passed on and never logged.
#pragma once

#include "shell/ipc.h"

namespace quelto {

void agent_skills_list_arm(const shell::Call& call);
void agent_skills_install_arm(const shell::Call& call);
void agent_skills_remove_arm(const shell::Call& call);

} // namespace quelto
