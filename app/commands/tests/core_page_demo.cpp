// A test program (never shipped): the shell with the page bridge, the program's grants and
// dispatcher, and the state the settings, notes-ready, recorder and clipboard commands use,
// managed as the program does: settings loaded from the XDG configuration folder, the real
// desktop notification client and GTK clipboard behind the desktop service hooks. The tray
// does not exist here: its refresh hook prints "HOOK refresh_tray". It opens one window per
// "LABEL=URL" argument and ends when a page calls demo_done (or after 60 s), printing the
// recorder-pinned flag and "EXIT code=N".
#include "demo_host.h"

#include "core/app_state.h"
#include "shell/application.h"
#include "desktop/gtk/clipboard.h"
#include "commands/dispatcher.h"
#include "page/recorder_flags.h"
#include "dispatch_call.h"
#include "shell/ipc.h"
#include "notes_ready/notes_ready.h"
#include "desktop/notifications.h"
#include "core/paths.h"
#include "page/recorder_arms.h"

#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;

// Built in the set-up, before the first command.
std::unique_ptr<quelto::Dispatcher> dispatcher;

bool commands(shell::Call call) {
    if (demo_host::answer_done(call)) return true;
    return dispatcher->dispatch(std::move(call));
}

using demo_host::say;

std::shared_ptr<quelto::DesktopCalls> services_for(shell::AppHandle app, std::shared_ptr<quelto::RecorderFlags> recorder,
                                                   std::shared_ptr<desktop::Notifier> notifier) {
    auto services = std::make_shared<quelto::DesktopCalls>();
    services->refresh_tray = [] { say("HOOK refresh_tray"); };
    services->close_recorder_window = [app, recorder] {
        say("HOOK close_recorder_window");
        app.post([app, recorder] {
            if (auto window = app.window("recorder")) {
                recorder->closing = true;
                window->close();
            }
        });
    };
    services->show_main_window = [app] {
        say("HOOK show_main_window");
        app.post([app] {
            if (auto window = app.window("main")) {
                window->show();
                window->focus();
            }
        });
    };
    services->set_clipboard_text = [app](std::string_view text) {
        std::string copy(text);
        auto answer = app.ask([copy] { return desktop::set_clipboard_text(copy); }, 5s);
        if (!answer) return std::optional<std::string>("the clipboard did not answer");
        return *answer;
    };
    if (notifier)
        services->show_notification = [notifier](std::string_view title, std::string_view body) {
            notifier->notify(title, body);
        };
    return services;
}

} // namespace

int main(int argc, char** argv) {
    auto demo = demo_host::make_demo(argc, argv);
    auto state = std::make_shared<quelto::AppState>();
    auto recorder = std::make_shared<quelto::RecorderFlags>();
    demo.options.setup = [&](shell::AppHandle app) {
        if (auto file = quelto::settings_file_path()) quelto::load_settings(*state, *file);
        app.manage(state);
        app.manage(std::make_shared<quelto::NotesReady>());
        std::shared_ptr<desktop::Notifier> notifier;
        if (auto connected = desktop::Notifier::connect("Quelto")) notifier = std::move(*connected);
        else say("NO NOTIFIER " + connected.error());
        auto services = services_for(app, recorder, notifier);
        dispatcher = std::make_unique<quelto::Dispatcher>(services, std::make_shared<quelto::Autostart>(),
                                                          std::make_shared<detect::DetectState>(), recorder,
                                                          commands_test::cards_without_windows(),
                                                          std::make_shared<qrec::RecordingSlot>());
        shell::install_page_bridge(app, demo.grants, commands, demo.context.check_app_commands);
        demo_host::open_windows(app, demo, "core");
    };
    shell::Application application(std::move(demo.options));
    const int code = application.run();
    std::printf("PINNED %d\nEXIT code=%d\n", recorder->pinned.load() ? 1 : 0, code);
    return code;
}
