// A test program (never shipped): the shell with the page bridge, the program's grants and
// dispatcher, and the state the settings, notes-ready, recorder and clipboard commands use,
// managed as the program does: settings loaded from the XDG configuration folder, the real
// desktop notification client and GTK clipboard behind the desktop service hooks. The tray
// does not exist here: its refresh hook prints "HOOK refresh_tray". It opens one window per
// "LABEL=URL" argument and ends when a page calls demo_done (or after 60 s), printing the
// recorder-pinned flag and "EXIT code=N".
#include "resources/app_context.h"
#include "resources/asset_provider.h"
#include "core/app_state.h"
#include "shell/application.h"
#include "desktop/gtk/clipboard.h"
#include "core/desktop_services.h"
#include "commands/dispatcher.h"
#include "shell/ipc.h"
#include "notes_ready/notes_ready.h"
#include "desktop/notifications.h"
#include "core/paths.h"
#include "page/recorder_arms.h"

#include <glib.h>

#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;

// Built in the set-up, before the first command.
std::unique_ptr<quelto::Dispatcher> dispatcher;

bool commands(shell::Call call) {
    if (call.command() == "demo_done") {
        const int code = call.json().value("code", 0);
        call.resolve(nullptr);
        auto app = call.app();
        app.post([app, code] { app.exit(code); });
        return true;
    }
    return dispatcher->dispatch(std::move(call));
}

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<quelto::DesktopServices> services_for(shell::AppHandle app, std::shared_ptr<quelto::AppState> state,
                                                      std::shared_ptr<desktop::Notifier> notifier) {
    auto services = std::make_shared<quelto::DesktopServices>();
    services->refresh_tray_hook = [] { print("HOOK refresh_tray"); };
    services->close_recorder_window_hook = [app, state] {
        print("HOOK close_recorder_window");
        app.post([app, state] {
            if (auto window = app.window("recorder")) {
                state->recorder.closing = true;
                window->close();
            }
        });
    };
    services->show_main_window_hook = [app] {
        print("HOOK show_main_window");
        app.post([app] {
            if (auto window = app.window("main")) {
                window->show();
                window->focus();
            }
        });
    };
    services->set_clipboard_text_hook = [app](std::string_view text) {
        std::string copy(text);
        auto answer = app.ask([copy] { return desktop::set_clipboard_text(copy); }, 5s);
        if (!answer) return std::optional<std::string>("the clipboard did not answer");
        return *answer;
    };
    if (notifier)
        services->show_notification_hook = [notifier](std::string_view title, std::string_view body) {
            notifier->notify(title, body);
        };
    return services;
}

} // namespace

int main(int argc, char** argv) {
    auto context = resources::build_app_context_on_context_thread();
    shell::AppOptions options;
    options.app_id = std::string(resources::app_identifier);
    options.assets = resources::asset_provider();
    options.default_icon_rgba = context.default_icon_rgba;
    std::vector<std::pair<std::string, std::string>> windows;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (auto eq = a.find('='); eq != std::string::npos) windows.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
    auto grants = context.authority.grants;
    const std::string host(resources::service_host());
    grants.allow("demo_done", {"main", shell::GrantEntry::Origin::remote, "https://" + host + "/*"});
    auto state = std::make_shared<quelto::AppState>();
    options.setup = [&](shell::AppHandle app) {
        if (auto file = quelto::settings_file_path()) quelto::load_settings(*state, *file);
        app.manage(state);
        app.manage(std::make_shared<quelto::NotesReady>());
        std::shared_ptr<desktop::Notifier> notifier;
        if (auto connected = desktop::Notifier::connect("Quelto")) notifier = std::move(*connected);
        else print("NO NOTIFIER " + connected.error());
        auto services = services_for(app, state, notifier);
        app.manage(services); // the recorder window closes through it too
        dispatcher = std::make_unique<quelto::Dispatcher>(services, std::make_shared<quelto::Autostart>(),
                                                          std::make_shared<detect::DetectState>());
        shell::install_page_bridge(app, grants, commands, context.check_app_commands);
        for (const auto& [label, url] : windows) {
            shell::WindowBuilder b;
            b.label = label;
            b.title = "core " + label;
            b.size = {500, 400};
            b.page = shell::PageSource::remote(url);
            auto created = app.create_window(std::move(b));
            if (!created.window) {
                print("ERROR " + created.error);
                app.exit(3);
            }
        }
        g_timeout_add_seconds(
            60, [](gpointer data) -> gboolean {
                static_cast<shell::AppHandle*>(data)->exit(4);
                return G_SOURCE_REMOVE;
            },
            new shell::AppHandle(app));
    };
    shell::Application application(std::move(options));
    const int code = application.run();
    std::printf("PINNED %d\nEXIT code=%d\n", state->recorder.pinned.load() ? 1 : 0, code);
    return code;
}
