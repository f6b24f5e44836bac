// The frame the page demos share (test programs, never shipped): the program's context, grants
// and dispatcher in the shell; one window per "LABEL=URL" argument; demo_done ends the run with
// its code, and a run ends by itself with 4 after 60 s.
#pragma once

#include "resources/app_context.h"
#include "shell/application.h"
#include "shell/ipc.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace demo_host {

struct Demo {
    resources::AppContext context;
    shell::AppOptions options;
    std::vector<std::pair<std::string, std::string>> windows; // label, URL
    shell::CommandGrants grants; // the program's, and demo_done for the main window on the service's origin
};

// The context, the shell's options and the grants, and the windows the arguments ask for.
Demo make_demo(int argc, char** argv);

// Ends the run with demo_done's code; false for any other command.
bool answer_done(shell::Call& call);

// Opens the demo's windows, titled "<title_prefix> LABEL", each builder tuned by `tune` and each
// window handed to `opened`. A window that cannot open prints "ERROR <text>" and ends the run
// with 3. Also arms the 60 s end.
void open_windows(shell::AppHandle app, const Demo& demo, const std::string& title_prefix,
                  const std::function<void(shell::WindowBuilder&)>& tune = {},
                  const std::function<void(shell::Window&)>& opened = {});

// Prints a line and flushes it; any thread.
void say(const std::string& line);

} // namespace demo_host
