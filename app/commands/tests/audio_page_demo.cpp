// A test program (never shipped): the shell with the page bridge, the program's grants and
// dispatcher, and the application state managed as the program does, so that the service's
// pages can record. It opens one window per "LABEL=URL" argument and ends when a page calls
// demo_done (or after 60 s). Prints "EXIT code=N" when it ends.
#include "demo_host.h"

#include "core/app_state.h"
#include "shell/application.h"
#include "commands/dispatcher.h"
#include "page/recorder_flags.h"
#include "dispatch_call.h"
#include "shell/ipc.h"

#include <string>

namespace {

// Built in the set-up, before the first command.
std::unique_ptr<quelto::Dispatcher> dispatcher;

bool commands(shell::Call call) {
    if (demo_host::answer_done(call)) return true;
    return dispatcher->dispatch(std::move(call));
}

} // namespace

int main(int argc, char** argv) {
    auto demo = demo_host::make_demo(argc, argv);
    demo.options.setup = [&](shell::AppHandle app) {
        app.manage(std::make_shared<quelto::AppState>());
        auto services = std::make_shared<quelto::DesktopCalls>();
        dispatcher = std::make_unique<quelto::Dispatcher>(services, std::make_shared<quelto::Autostart>(),
                                                          std::make_shared<detect::DetectState>(),
                                                          std::make_shared<quelto::RecorderFlags>(),
                                                          commands_test::cards_without_windows(),
                                                          std::make_shared<qrec::RecordingSlot>());
        shell::install_page_bridge(app, demo.grants, commands, demo.context.check_app_commands);
        demo_host::open_windows(app, demo, "audio");
    };
    shell::Application application(std::move(demo.options));
    const int code = application.run();
    demo_host::say("EXIT code=" + std::to_string(code));
    return code;
}
