// A small program built on the shell, used by the tests (never shipped). It opens one
// window and prints what happens as lines "EVENT key=value ..." on standard output.
//
//   shell_demo launch TARGET_URL [LANG] [PAGE]   the built-in launch page; exits 0 once
//                                                 TARGET_URL has loaded; SIGUSR1 presses
//                                                 the retry button
//   shell_demo remote URL EXIT_CODE               a remote page with document-start
//                                                 globals, hooks, close, post, ask, exit
//   shell_demo page URL                            a remote page with the error bar; exits
//                                                 0 on SIGTERM
//   shell_demo floor PAGE                          just shows the page (benchmarks)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app_context.h"
#include "asset_provider.h"
#include "application.h"

namespace {

const auto process_start = std::chrono::steady_clock::now();

long since_start_ms() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start).count());
}

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::printf("%s t=%ld\n", line.c_str(), since_start_ms());
    std::fflush(stdout);
}

std::string js_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void on_first_paint(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        say("LOADED url=" + std::string(webkit_web_view_get_uri(view)));
    }
}

struct EndOnLoad {
    shell::AppHandle app;
    std::string target;
};

void end_on_target_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* ending = static_cast<EndOnLoad*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED && uri && std::string(uri).rfind(ending->target, 0) == 0 &&
        !shell::is_builtin_url(uri))
        ending->app.exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: shell_demo launch|remote|floor ...\n");
        return 2;
    }
    std::string mode = argv[1];
    std::string arg = argv[2];
    auto context = resources::build_app_context_on_context_thread();

    shell::AppOptions options;
    options.app_id = std::string(resources::app_identifier);
    options.assets = resources::asset_provider();
    options.default_icon_rgba = context.default_icon_rgba;

    if (mode == "launch" || mode == "floor") {
        std::string lang = argc > 3 ? argv[3] : "en";
        std::string page = argc > 4 ? argv[4] : "index.html";
        options.setup = [=](shell::AppHandle app) {
            shell::WindowBuilder b;
            b.label = "main";
            b.title = "Quelto";
            b.size = {900, 640};
            b.page = shell::PageSource::builtin(page);
            if (mode == "launch") {
                b.scripts = {"window.__QUELTO_TARGET__ = " + js_string(arg) + ";",
                             "window.__QUELTO_LANG__ = " + js_string(lang) + ";",
                             *resources::embedded_assets().get(resources::error_bar_key)};
            }
            b.on_navigation = [](const std::string& url) {
                say("NAV url=" + url);
                return true;
            };
            auto created = app.create_window(std::move(b));
            if (!created.window) {
                say("ERROR " + created.error);
                app.exit(3);
                return;
            }
            g_signal_connect(created.window->web_view(), "load-changed", G_CALLBACK(on_first_paint), nullptr);
            if (mode == "launch") {
                // The target's answer has reached the window, so its request has reached the
                // server: the run is over.
                auto* ending = new EndOnLoad{app, arg};
                g_signal_connect_data(created.window->web_view(), "load-changed", G_CALLBACK(end_on_target_load),
                                      ending, [](gpointer data, GClosure*) { delete static_cast<EndOnLoad*>(data); },
                                      GConnectFlags(0));
                // Report what the launch page shows, twice a second.
                g_timeout_add(500, [](gpointer data) -> gboolean {
                    auto* window = static_cast<shell::Window*>(data);
                    window->evaluate(
                        "(function(){var m=document.getElementById('msg');"
                        "return (document.documentElement.classList.contains('off')?'1':'0')+'|'+"
                        "(m&&!m.hidden?m.innerText.replace(/\\n/g,' / '):'');})()",
                        [](const shell::ScriptResult& r) {
                            if (r.ok) say("DOM " + r.json);
                        });
                    return G_SOURCE_CONTINUE;
                }, new shell::Window(*created.window));
                // The test presses the retry button at a moment it chooses.
                g_unix_signal_add(SIGUSR1, [](gpointer data) -> gboolean {
                    auto* window = static_cast<shell::Window*>(data);
                    window->evaluate(
                        "(function(){var b=document.querySelector('#msg button');if(!b)return 'missing';"
                        "b.click();return 'clicked';})()",
                        [](const shell::ScriptResult& r) {
                            say(r.ok && r.json == "\"clicked\"" ? "CLICKED retry" : "CLICK_MISSED " + r.json);
                        });
                    return G_SOURCE_CONTINUE;
                }, new shell::Window(*created.window));
            }
        };
    } else if (mode == "page") {
        // A remote page with the error bar injected twice; ends when the test has seen enough.
        options.setup = [=](shell::AppHandle app) {
            shell::WindowBuilder b;
            b.label = "main";
            b.title = "Quelto page";
            b.page = shell::PageSource::remote(arg);
            auto bar = *resources::embedded_assets().get(resources::error_bar_key);
            b.scripts = {"window.__QUELTO_LANG__ = \"de\";", bar, bar};
            app.create_window(std::move(b));
            g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
                static_cast<shell::AppHandle*>(data)->exit(0);
                return G_SOURCE_REMOVE;
            }, new shell::AppHandle(app));
        };
    } else if (mode == "remote") {
        int exit_code = argc > 3 ? std::atoi(argv[3]) : 0;
        options.setup = [=](shell::AppHandle app) {
            // A blocking ask from the main thread must run inline.
            auto inline_answer = app.ask([] { return shell::is_main_thread(); }, std::chrono::milliseconds(0));
            say(std::string("ASK inline=") + (inline_answer && *inline_answer ? "1" : "0"));
            auto monitors = app.monitors();
            if (!monitors.empty())
                say("MONITORS n=" + std::to_string(monitors.size()) + " first=" + std::to_string(monitors[0].width) +
                    "x" + std::to_string(monitors[0].height) + " scale=" + std::to_string(monitors[0].scale));

            app.on_window_event([app, exit_code](const shell::WindowEvent& e) {
                if (e.kind() == shell::WindowEventKind::close_requested) {
                    e.prevent_close();
                    if (auto w = app.window(e.label())) w->hide();
                    say("CLOSE_PREVENTED label=" + e.label());
                    // The close has been handled: check from a worker that posting reaches
                    // the main thread, then read the window's state from a worker and exit.
                    app.tasks().spawn([app, exit_code] {
                        app.post([app, exit_code] {
                            say(std::string("POST main=") + (shell::is_main_thread() ? "1" : "0"));
                            app.tasks().spawn([app, exit_code] {
                                auto w = app.window("main");
                                say(std::string("STATE visible=") + (w && w->is_visible() ? "1" : "0") +
                                    " alive=" + (w && w->is_alive() ? "1" : "0") +
                                    " windows=" + std::to_string(app.window_labels().size()));
                                app.exit(exit_code);
                            });
                        });
                    });
                }
            });

            shell::WindowBuilder b;
            b.label = "main";
            b.title = "Quelto demo";
            b.size = {800, 600};
            b.page = shell::PageSource::remote(arg);
            b.user_agent = "Mozilla/5.0 (X11; Linux x86_64) QueltoDesktop/0.7.5";
            b.scripts = {"window.__QUELTO_TARGET__ = " + js_string(arg) + ";",
                         "window.__QUELTO_LANG__ = \"vi\";",
                         "window.__ORDER__ = (window.__QUELTO_LANG__ === \"vi\") ? \"in-order\" : \"wrong\";"};
            b.on_new_window = [app](const std::string& url) {
                say("NEW_WINDOW url=" + url);
                // Pages cannot navigate to file: themselves (WebKit blocks that before any
                // policy check), so ask for one from here: the navigation hook must refuse.
                if (auto w = app.window("main")) w->navigate("file:///etc/hostname");
            };
            b.on_navigation = [app](const std::string& url) {
                if (url.rfind("file:", 0) == 0) {
                    say("REFUSED url=" + url);
                    // Everything has happened: close the window as the user would; the close
                    // handler above takes it from there.
                    app.post([app] {
                        auto w = app.window("main");
                        gtk_window_close(GTK_WINDOW(w->gtk_window()));
                    });
                    return false;
                }
                return true;
            };
            auto created = app.create_window(std::move(b));
            if (!created.window) {
                say("ERROR " + created.error);
                app.exit(3);
            }
        };
    } else {
        return 2;
    }
    shell::Application application(std::move(options));
    int code = application.run();
    say("EXIT code=" + std::to_string(code));
    return code;
}
