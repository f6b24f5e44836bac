// The stage registry: which stage windows are open (by label), which are set aside, and the
// keep-awake child. One per process, shared state reachable from any thread; each field has
// its own lock. Card prompts read it: no card is raised while a stage window is open.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/app_state.h"

namespace quelto {

struct StageWindow {
    std::string key; // the screen key the window was opened for
    std::string url; // the page it shows
};

struct KeepAwake; // the running keep-awake child (stage windows)

struct Stages {
    Guarded<std::map<std::string, StageWindow>> windows;
    Guarded<std::set<std::string>> aside;
    Guarded<std::shared_ptr<KeepAwake>> keep_awake;
};

} // namespace quelto
