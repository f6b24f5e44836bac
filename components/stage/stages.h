// The stage registry: which stage windows are open (by label, with their screen key and
// page), which are set aside, and the keep-awake inhibition. One per process, shared state
// reachable from any thread; each field has its own lock, and no code holds two of them at
// once or calls the shell while holding one. Card prompts read it: no card is raised while a
// stage window is open.
#pragma once

#include <map>
#include <set>
#include <string>

#include "runtime/guarded.h"
#include "stage/keep_awake.h"

namespace qstage {

struct StageWindow {
    std::string key; // the screen key the window was opened for
    std::string url; // the page it shows
};

struct Stages {
    qrt::Guarded<std::map<std::string, StageWindow>> windows;
    qrt::Guarded<std::set<std::string>> aside;
    KeepAwake keep_awake;

    // Whether any stage window is registered.
    bool showing() { return !windows.lock()->empty(); }
};

} // namespace qstage
