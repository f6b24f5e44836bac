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
//   shell_demo throwing BASE_URL                   every program hook throws; exits 0 once
//                                                 each failure was logged and taken safely
//   shell_demo late                                a built-in page asked for after its
//                                                 application is gone, then a second one
//
// Log records of warn level and above are printed as "LOG <message> name=value ...".
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "resources/app_context.h"
#include "resources/asset_provider.h"
#include "shell/application.h"
#include "log/log.h"

#include <set>
#include <stdexcept>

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

void on_load_failed_say(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer label) {
    say(std::string("LOAD_FAILED label=") + static_cast<const char*>(label) + " url=" + uri +
        " error=" + (error ? error->message : ""));
}

// Runs a bare web view, outside any application, on a built-in page; gives the load's error
// text, or "loaded".
std::string load_outside_any_application(const std::string& url) {
    struct Outcome {
        GMainLoop* loop;
        std::string text;
    } outcome{g_main_loop_new(nullptr, FALSE), "no answer"};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                                        gpointer data) -> gboolean {
                         auto* o = static_cast<Outcome*>(data);
                         o->text = error ? error->message : "failed";
                         g_main_loop_quit(o->loop);
                         return TRUE;
                     }),
                     &outcome);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* o = static_cast<Outcome*>(data);
                         if (event == WEBKIT_LOAD_FINISHED && o->text == "no answer") {
                             o->text = "loaded";
                             g_main_loop_quit(o->loop);
                         }
                     }),
                     &outcome);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    guint timeout = g_timeout_add_seconds(30, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, outcome.loop);
    g_main_loop_run(outcome.loop);
    g_source_remove(timeout);
    gtk_widget_destroy(window);
    g_main_loop_unref(outcome.loop);
    return outcome.text;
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
    qlog::add_sink([](const qlog::Record& r) {
        if (r.level > qlog::Level::warn) return;
        std::string line = "LOG " + r.message;
        for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
        say(line);
    });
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
            auto inline_answer = app.ask([] { return qrt::is_main_thread(); }, std::chrono::milliseconds(0));
            say(std::string("ASK inline=") + (inline_answer && *inline_answer ? "1" : "0"));
            auto listed = app.monitors();
            if (listed && !listed->empty()) {
                const auto& monitors = *listed;
                say("MONITORS n=" + std::to_string(monitors.size()) + " first=" + std::to_string(monitors[0].width) +
                    "x" + std::to_string(monitors[0].height) + " scale=" + std::to_string(monitors[0].scale));
            }

            app.on_window_event([app, exit_code](const shell::WindowEvent& e) {
                if (e.kind() == shell::WindowEventKind::close_requested) {
                    e.prevent_close();
                    if (auto w = app.window(e.label())) w->hide();
                    say("CLOSE_PREVENTED label=" + e.label());
                    // The close has been handled: check from a worker that posting reaches
                    // the main thread, then read the window's state from a worker and exit.
                    app.tasks().spawn([app, exit_code] {
                        app.post([app, exit_code] {
                            say(std::string("POST main=") + (qrt::is_main_thread() ? "1" : "0"));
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
    } else if (mode == "menu") {
        // The application-wide menu route: each SIGUSR1 activates the item "reload", whose
        // handler reloads the main window through the view; SIGTERM ends the program.
        options.setup = [=](shell::AppHandle app) {
            app.on_menu_event([](const shell::AppHandle& handle, std::string_view id) {
                say("MENU id=" + std::string(id));
                if (auto w = handle.window("main"); w && id == "reload") w->reload();
            });
            shell::WindowBuilder b;
            b.label = "main";
            b.title = "Quelto menu";
            b.page = shell::PageSource::remote(arg);
            app.create_window(std::move(b));
            g_unix_signal_add(SIGUSR1, [](gpointer data) -> gboolean {
                static_cast<shell::AppHandle*>(data)->menu_event("reload");
                return G_SOURCE_CONTINUE;
            }, new shell::AppHandle(app));
            g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
                static_cast<shell::AppHandle*>(data)->exit(0);
                return G_SOURCE_REMOVE;
            }, new shell::AppHandle(app));
        };
    } else if (mode == "throwing") {
        // Hooks that throw, where the shell calls them from GTK and WebKit: each failure is
        // logged and the safe choice taken. Once all have failed, the main window is asked to
        // close (its first handler throws too, the second still runs), then the program ends.
        static const std::set<std::string> expected = {"navigation hook", "new-window hook", "download destination hook",
                                                       "scheme request"};
        static std::set<std::string> seen;
        static std::mutex seen_mutex;
        auto all_failed = std::make_shared<std::function<void()>>();
        qlog::add_sink([all_failed](const qlog::Record& r) {
            if (r.message != "callback_failed") return;
            std::lock_guard lock(seen_mutex);
            if (auto where = r.field("where")) seen.insert(*where);
            bool all = std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
            if (all && *all_failed) std::exchange(*all_failed, nullptr)();
        });
        auto assets = options.assets;
        options.assets = [assets](std::string_view path) -> std::optional<shell::Asset> {
            if (path == "/boom.html") throw std::runtime_error("asset provider failed");
            return assets(path);
        };
        options.setup = [=](shell::AppHandle app) {
            *all_failed = [app] {
                app.post([app] {
                    if (auto w = app.window("main")) w->close();
                });
            };
            g_timeout_add_seconds(
                60, [](gpointer data) -> gboolean {
                    say("GAVE UP");
                    static_cast<shell::AppHandle*>(data)->exit(4);
                    return G_SOURCE_REMOVE;
                },
                new shell::AppHandle(app));
            app.on_window_event([](const shell::WindowEvent& e) {
                if (e.kind() == shell::WindowEventKind::close_requested) throw std::runtime_error("window handler failed");
            });
            app.on_window_event([app](const shell::WindowEvent& e) {
                if (e.kind() != shell::WindowEventKind::close_requested || e.label() != "main") return;
                e.prevent_close();
                say("CLOSE_SEEN label=" + e.label());
                app.exit(0);
            });
            shell::WindowBuilder b;
            b.label = "main";
            b.title = "Quelto throwing";
            b.page = shell::PageSource::remote(arg + "/page");
            b.on_navigation = [](const std::string& url) -> bool {
                if (url.find("/forbidden") != std::string::npos) throw std::runtime_error("navigation hook failed");
                return true;
            };
            b.on_new_window = [](const std::string&) { throw std::runtime_error("new-window hook failed"); };
            b.on_download = [](const shell::DownloadRequest&) -> bool {
                throw std::runtime_error("download hook failed");
            };
            app.create_window(std::move(b));

            shell::WindowBuilder boom;
            boom.label = "boom";
            boom.title = "Quelto boom";
            boom.position = shell::Position{0, 0};
            boom.page = shell::PageSource::builtin("boom.html");
            auto created = app.create_window(std::move(boom));
            if (created.window)
                g_signal_connect(created.window->web_view(), "load-failed", G_CALLBACK(on_load_failed_say),
                                 const_cast<char*>("boom"));
        };
    } else if (mode == "late") {
        // The first application shows a built-in page and ends; a bare web view then asks for
        // a built-in page while no application runs; a second application serves them again.
        // The running application, dropped once it is asked to end: nothing else may keep it.
        static std::unique_ptr<shell::AppHandle> running;
        options.setup = [](shell::AppHandle app) {
            shell::WindowBuilder b;
            b.label = "main";
            b.page = shell::PageSource::builtin("error-bar.js");
            auto created = app.create_window(std::move(b));
            if (!created.window) return app.exit(3);
            running = std::make_unique<shell::AppHandle>(app);
            g_signal_connect(created.window->web_view(), "load-changed",
                             G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                                 if (event != WEBKIT_LOAD_FINISHED || !running) return;
                                 say("SERVED url=" + std::string(webkit_web_view_get_uri(view)));
                                 std::exchange(running, nullptr)->exit(0);
                             }),
                             nullptr);
        };
        int first_code = shell::Application(options).run();
        say("FIRST code=" + std::to_string(first_code));
        say("LATE " + load_outside_any_application("quelto-app://localhost/index.html"));
        int second_code = shell::Application(options).run();
        say("SECOND code=" + std::to_string(second_code));
        return first_code == 0 && second_code == 0 ? 0 : 1;
    } else {
        return 2;
    }
    shell::Application application(std::move(options));
    int code = application.run();
    say("EXIT code=" + std::to_string(code));
    return code;
}
