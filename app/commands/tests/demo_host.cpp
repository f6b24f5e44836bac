/*
 * Turns the command line into windows and carries a run to its exit code. A test program takes a
 * Demo from make_demo, may add grants, and calls open_windows from its setup hook after installing
 * the page bridge. Its command handler offers calls to answer_done, which turns demo_done into the
 * exit.
 */
#include "demo_host.h"

#include "resources/asset_provider.h"
#include "resources/commands.h"
#include "shell/window.h"

#include <glib.h>

#include <cstdio>
#include <mutex>

namespace demo_host {

Demo make_demo(int argc, char** argv) {
    Demo demo{resources::build_app_context_on_context_thread(), {}, {}, {}};
    demo.options.app_id = std::string(resources::app_identifier);
    demo.options.assets = resources::asset_provider();
    demo.options.default_icon_rgba = demo.context.default_icon_rgba;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (auto eq = a.find('='); eq != std::string::npos) demo.windows.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
    demo.grants = demo.context.authority.grants;
    const std::string host(resources::service_host());
    demo.grants.allow("demo_done", {"main", shell::GrantEntry::Origin::remote, "https://" + host + "/*"});
    return demo;
}

bool answer_done(shell::Call& call) {
    // Other calls stay untouched, so the caller can still move them to the dispatcher.
    if (call.command() != "demo_done") return false;
    const int code = call.json().value("code", 0);
    call.resolve(nullptr);
    auto app = call.app();
    app.post([app, code] { app.exit(code); });
    return true;
}

void open_windows(shell::AppHandle app, const Demo& demo, const std::string& title_prefix,
                  const std::function<void(shell::WindowBuilder&)>& tune,
                  const std::function<void(shell::Window&)>& opened) {
    for (const auto& [label, url] : demo.windows) {
        shell::WindowBuilder b;
        b.label = label;
        b.title = title_prefix + " " + label;
        b.size = {500, 400};
        b.page = shell::PageSource::remote(url);
        // Runs after the defaults, so it can replace any of them, even the page.
        if (tune) tune(b);
        auto created = app.create_window(std::move(b));
        if (!created.window) {
            say("ERROR " + created.error);
            app.exit(3);
            // The remaining windows are still tried.
            continue;
        }
        if (opened) opened(*created.window);
    }
    // The callback outlives this function's parameters, hence the heap copy of the handle.
    g_timeout_add_seconds(
        60, [](gpointer data) -> gboolean {
            static_cast<shell::AppHandle*>(data)->exit(4);
            return G_SOURCE_REMOVE;
        },
        new shell::AppHandle(app));
}

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", line.c_str());
    // Piped stdout is block-buffered; unflushed lines would arrive late.
    std::fflush(stdout);
}

} // namespace demo_host
