// A test program (never shipped): the shell with the page bridge, the program's grants and
// dispatcher, and the application state managed as the program does, so that the service's
// pages can record. It opens one window per "LABEL=URL" argument and ends when a page calls
// demo_done (or after 60 s). Prints "EXIT code=N" when it ends.
#include "resources/app_context.h"
#include "resources/asset_provider.h"
#include "core/app_state.h"
#include "shell/application.h"
#include "core/desktop_services.h"
#include "commands/dispatcher.h"
#include "shell/ipc.h"

#include <glib.h>

#include <cstdio>
#include <string>

namespace {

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
    options.setup = [&](shell::AppHandle app) {
        app.manage(std::make_shared<quelto::AppState>());
        auto services = std::make_shared<quelto::DesktopServices>();
        app.manage(services);
        dispatcher = std::make_unique<quelto::Dispatcher>(services, std::make_shared<quelto::Autostart>(),
                                                          std::make_shared<detect::DetectState>());
        shell::install_page_bridge(app, grants, commands, context.check_app_commands);
        for (const auto& [label, url] : windows) {
            shell::WindowBuilder b;
            b.label = label;
            b.title = "audio " + label;
            b.size = {500, 400};
            b.page = shell::PageSource::remote(url);
            auto created = app.create_window(std::move(b));
            if (!created.window) {
                std::printf("ERROR %s\n", created.error.c_str());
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
    std::printf("EXIT code=%d\n", code);
    return code;
}
