/*
 * Runs one GtkApplication and hands out copyable handles to it. `Application` and its `AppHandle`
 * copies share one `AppCore`, whose windows, handlers and state objects sit behind separate
 * mutexes; window creation, monitor queries and quitting are passed to the main thread. `run`
 * connects its signals and then enters the loop, where the first activation calls the setup hook.
 * `exit` stores the code before it quits the loop, so `run` can return it. Afterwards the cleanup
 * hook runs while the windows still exist, then `ended` is set and the windows and the
 * GtkApplication are let go.
 */
#include "shell/application.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "shell/detail/app_core.h"
#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/expected.h"

namespace shell {

std::string builtin_url(std::string_view path) {
    std::string url(builtin_scheme);
    url += "://";
    url += builtin_host;
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

bool is_builtin_url(std::string_view url) {
    return url.size() > builtin_scheme.size() && url.starts_with(builtin_scheme) &&
           url[builtin_scheme.size()] == ':';
}

namespace detail {

void AppCore::emit(const WindowEvent& event) {
    std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> handlers;
    {
        // Only the pointers are copied under the lock. Handlers run without it, so one may
        // register another handler without deadlocking on this non-recursive mutex; the newcomer
        // first hears the next event.
        std::lock_guard lock(handlers_mutex);
        handlers = event_handlers;
    }
    // One failing handler must not keep the event from the others.
    for (auto& h : handlers) qrt::guarded("window event handler", [&] { (*h)(event); });
}

// Goes through the weak `self` because the core holding a strong pointer to itself would never be
// freed.
AppHandle AppCore::handle() { return AppHandle(self.lock()); }

Monitor physical_monitor(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // GDK reports geometry in application pixels, so positions and sizes are both multiplied by
    // the scale: a 1920 x 1080 area at x = 1920 with scale 2 becomes 3840 x 2160 at x = 3840. The
    // lower bound of 1 keeps a zero scale from collapsing the result.
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* model = gdk_monitor_get_model(m);
    GdkDisplay* display = gdk_monitor_get_display(m);
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    // The model can be null, and building a string from a null pointer is undefined, hence the
    // empty text instead.
    return Monitor{model ? model : "",
                   r.x * scale,
                   r.y * scale,
                   r.width * scale,
                   r.height * scale,
                   scale,
                   gdk_display_get_primary_monitor(display) == m,
                   {work.x * scale, work.y * scale, work.width * scale, work.height * scale}};
}

void add_webview_initializer(AppCore& core, WebViewInitializer init) {
    std::lock_guard lock(core.handlers_mutex);
    core.webview_initializers.push_back(std::move(init));
}

} // namespace detail

void AppHandle::exit(int code) const {
    if (!m_core) return;
    // Stored before the quit is posted, so the code is in place when the loop ends. With several
    // calls the last store before `run` reads it wins.
    m_core->exit_code.store(code);
    // The posted task holds the core weakly, so a pending quit does not prolong its life.
    // `gtk_app` is tested again on the main thread because `run` clears it once the loop is over.
    std::weak_ptr<detail::AppCore> weak = m_core;
    shell::post([weak] {
        if (auto core = weak.lock(); core && core->gtk_app) g_application_quit(G_APPLICATION(core->gtk_app));
    });
}

AppHandle::Created AppHandle::create_window(WindowBuilder builder) const {
    // An early refusal that spares the caller the wait of up to ten seconds on a main thread that
    // no longer runs the loop.
    if (!m_core || m_core->ended.load()) return {nullptr, "the application has ended"};
    auto core = m_core;
    auto answer = shell::ask(
        [core, b = std::move(builder)]() mutable { return detail::create_window_on_main(core, std::move(b)); },
        std::chrono::seconds(10));
    // Two layers of failure: an empty answer means the deadline passed, while an error from the
    // creation itself travels inside `Created`.
    if (!answer) return {nullptr, "the main thread did not answer"};
    return std::move(*answer);
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
    if (!m_core) return nullptr;
    std::lock_guard lock(m_core->windows_mutex);
    // The map's transparent comparator lets it search by `string_view` without building a string.
    auto it = m_core->windows.find(label);
    if (it == m_core->windows.end()) return nullptr;
    // Each lookup wraps the same `WindowImpl` in a new `Window`, so compare labels, not the
    // returned pointers.
    return std::make_shared<Window>(it->second);
}

std::vector<std::string> AppHandle::window_labels() const {
    std::vector<std::string> labels;
    if (!m_core) return labels;
    std::lock_guard lock(m_core->windows_mutex);
    for (const auto& [label, _] : m_core->windows) labels.push_back(label);
    return labels;
}

void AppHandle::on_menu_event(MenuHandler handler) const {
    // An empty handler is dropped here, since calling it later would throw on every menu event.
    if (!m_core || !handler) return;
    std::lock_guard lock(m_core->handlers_mutex);
    m_core->menu_handlers.push_back(std::make_shared<MenuHandler>(std::move(handler)));
}

void AppHandle::menu_event(std::string_view id) const {
    if (!m_core) return;
    std::vector<std::shared_ptr<MenuHandler>> handlers;
    {
        // Same snapshot as in `emit`: a handler may call `on_menu_event` while it runs.
        std::lock_guard lock(m_core->handlers_mutex);
        handlers = m_core->menu_handlers;
    }
    for (auto& h : handlers) qrt::guarded("menu event handler", [&] { (*h)(*this, id); });
}

void AppHandle::on_window_event(std::function<void(const WindowEvent&)> handler) const {
    if (!m_core) return;
    std::lock_guard lock(m_core->handlers_mutex);
    m_core->event_handlers.push_back(std::make_shared<std::function<void(const WindowEvent&)>>(std::move(handler)));
}

MonitorList AppHandle::monitors() const {
    auto answer = shell::ask([]() -> MonitorList {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return qrt::unexpected(std::string(no_display_text));
        std::vector<Monitor> list;
        int n = gdk_display_get_n_monitors(display);
        // The GdkMonitor pointers stay on the main thread; what crosses to the caller is a list of
        // plain `Monitor` values.
        for (int i = 0; i < n; ++i) list.push_back(detail::physical_monitor(gdk_display_get_monitor(display, i)));
        return list;
    }, std::chrono::seconds(2));
    if (!answer) return qrt::unexpected(std::string(main_thread_silent_text));
    return std::move(*answer);
}

qrt::Expected<std::optional<Monitor>, std::string> AppHandle::primary_monitor() const {
    auto answer = shell::ask([]() -> qrt::Expected<std::optional<Monitor>, std::string> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return qrt::unexpected(std::string(no_display_text));
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        // Having no primary monitor is a success with an empty optional, distinct from the two
        // error texts for no display and no answer.
        if (!primary) return std::optional<Monitor>();
        return std::optional<Monitor>(detail::physical_monitor(primary));
    }, std::chrono::seconds(2));
    if (!answer) return qrt::unexpected(std::string(main_thread_silent_text));
    return std::move(*answer);
}

namespace {
// Ties the callback to its signal connections, so that clearing the connections comes before the
// callback is destroyed.
struct MonitorWatch {
    std::function<void()> changed;
    std::vector<detail::SignalConnection> connections; // main thread
};
} // namespace

std::shared_ptr<void> AppHandle::watch_monitors(std::function<void()> changed) const {
    auto watch = std::make_shared<MonitorWatch>();
    watch->changed = std::move(changed);
    post([watch] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return;
        // The signals' own arguments are not needed: the callback takes only the watch.
        GCallback on_change = G_CALLBACK(+[](MonitorWatch* w) { qrt::guarded("monitor watch", [&] { w->changed(); }); });
        // The signals get the watch as a raw pointer and do not keep it alive. The guard's deleter
        // does that, and later the task it posts.
        auto connect = [&](gpointer instance, const char* signal) {
            watch->connections.emplace_back(instance, g_signal_connect_swapped(instance, signal, on_change, watch.get()));
        };
        connect(display, "monitor-added");
        connect(display, "monitor-removed");
        // The screen's signal also covers monitors that move or change size. One physical change
        // may therefore call `changed` more than once.
        connect(gdk_display_get_default_screen(display), "monitors-changed");
    });
    // Disconnected on the main thread, which may be emitting meanwhile.
    return std::shared_ptr<void>(watch.get(), [watch](void*) mutable {
        // Moving the watch into the task keeps it alive until the connections are cleared. Until
        // that task runs, a monitor change can still reach `changed`, so what the callback
        // captures must outlive the guard's release.
        shell::post([watch = std::move(watch)] { watch->connections.clear(); });
    });
}

bool AppHandle::owns_bus_name() const {
    if (!m_core || !m_core->gtk_app) return false;
    GApplication* app = G_APPLICATION(m_core->gtk_app);
    // Registration is tested first because GIO requires a registered application for the two calls
    // after it.
    return g_application_get_is_registered(app) && !g_application_get_is_remote(app) &&
           g_application_get_dbus_connection(app) != nullptr;
}

TaskRuntime& AppHandle::tasks() const {
    if (!m_core || !m_core->tasks) qlog::panic("task runtime used without an application");
    // The core owns the runtime and `~Application` destroys it, so the reference must not be kept
    // beyond the application's life.
    return *m_core->tasks;
}

void AppHandle::manage_erased(std::type_index type, const char* name, std::shared_ptr<void> value) const {
    if (!m_core) qlog::panic("state managed without an application");
    std::lock_guard lock(m_core->state_mutex);
    // `emplace` leaves an existing entry untouched and reports false, so a second object of the
    // same type ends in a panic rather than replacing one that others already use.
    if (!m_core->states.emplace(type, std::move(value)).second)
        qlog::panic(std::string("state managed twice: ") + name);
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
    if (!m_core) return nullptr;
    std::lock_guard lock(m_core->state_mutex);
    auto it = m_core->states.find(type);
    // Returns a shared copy made under the lock, so the object stays valid for the caller after
    // the mutex is released.
    return it == m_core->states.end() ? nullptr : it->second;
}

namespace {

void on_activate(GtkApplication*, gpointer data) {
    auto* core = static_cast<detail::AppCore*>(data);
    // Activation can come more than once. The flag is set before the hook is called, so an
    // activation arriving during setup does not start it again.
    if (core->setup_done) return;
    core->setup_done = true;
    if (!core->options.setup) return;
    // Without its setup the program has no window and no way to be used: a broken start.
    try {
        core->options.setup(core->handle());
    } catch (const std::exception& e) {
        qlog::panic(std::string("setup failed: ") + e.what());
    } catch (...) {
        qlog::panic("setup failed: unknown exception");
    }
}

// Only with `unique`. The first instance sees its own command line here too (local) and
// starts as usual; a later launch's arrives remote and goes to `second_instance`.
int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer data) {
    auto* core = static_cast<detail::AppCore*>(data);
    if (!g_application_command_line_get_is_remote(line)) {
        // With the command-line flag set, GIO leaves activation to this handler; without this call
        // `on_activate` and the setup hook would not run.
        g_application_activate(app);
        return 0;
    }
    if (!core->options.second_instance) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    // The arguments are copied into strings first, because the array belongs to this function and
    // is freed before the handler runs.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    qrt::guarded("second-launch handler",
                 [&] { core->options.second_instance(core->handle(), std::move(args), cwd ? cwd : ""); });
    return 0;
}

} // namespace

Application::Application(AppOptions options) : m_core(std::make_shared<detail::AppCore>()) {
    // Set after construction, since a weak pointer to the core needs the `shared_ptr` that owns
    // it. `AppCore::handle` depends on it.
    m_core->self = m_core;
    m_core->options = std::move(options);
    // Comes after the options are moved in, as the pool sizes are read from the core's copy.
    m_core->tasks = std::make_unique<TaskRuntime>(m_core->options.workers, m_core->options.max_blocking);
}

Application::~Application() {
    // Stop the pools first: their tasks may still hold handles.
    if (m_core) {
        // Set before the pools go, so a task still running gets a refusal from `create_window`
        // instead of waiting on the main thread.
        m_core->ended.store(true);
        m_core->tasks.reset();
    }
}

AppHandle Application::handle() const { return AppHandle(m_core); }

int Application::run(int argc, char** argv) {
    set_main_thread();
    auto& core = *m_core;
    GApplicationFlags flags = core.options.unique ? G_APPLICATION_HANDLES_COMMAND_LINE : G_APPLICATION_NON_UNIQUE;
    // GTK takes a null id as "no id", whereas an empty string is not a valid one.
    const char* id = core.options.app_id.empty() ? nullptr : core.options.app_id.c_str();
    core.gtk_app = gtk_application_new(id, flags);
    if (core.options.default_icon_rgba) {
        // Each row is 32 pixels of 4 bytes, 128 in all. The pixbuf borrows the bytes without
        // copying or freeing them, so the icon data must stay valid as long as GTK uses the icon.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(core.options.default_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                   32, 32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    detail::register_builtin_scheme(m_core);
    // The handlers receive the core as a raw pointer; `m_core` keeps it alive throughout `run`.
    g_signal_connect(core.gtk_app, "activate", G_CALLBACK(on_activate), &core);
    if (core.options.unique) g_signal_connect(core.gtk_app, "command-line", G_CALLBACK(on_command_line), &core);
    // The program lives in the tray as much as in its windows: hiding the last window must
    // not end the loop. Held at startup, which only the first instance sees: a later launch
    // that handed its command line over must end.
    g_signal_connect(core.gtk_app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         g_application_hold(app);
                         static_cast<detail::AppCore*>(data)->held = true;
                     }),
                     &core);
    core.running.store(true);
    int status = g_application_run(G_APPLICATION(core.gtk_app), argc, argv);
    core.running.store(false);
    if (g_application_get_is_registered(G_APPLICATION(core.gtk_app)) &&
        g_application_get_is_remote(G_APPLICATION(core.gtk_app))) {
        // A later launch: the first instance took the command line; nothing of ours ran.
        core.ended.store(true);
        g_object_unref(core.gtk_app);
        core.gtk_app = nullptr;
        return status;
    }

    // Runs before `ended` is set, so the hook can still use its handle fully, and an exception in
    // it does not stop the teardown below.
    if (core.options.cleanup) qrt::guarded("cleanup", [&] { core.options.cleanup(core.handle()); });
    core.ended.store(true);
    // The copies keep each `WindowImpl` alive and leave the mutex free while widgets are
    // destroyed, when a window event handler may call `window_labels`, which locks it.
    std::vector<std::shared_ptr<detail::WindowImpl>> windows;
    {
        std::lock_guard lock(core.windows_mutex);
        for (auto& [_, w] : core.windows) windows.push_back(w);
    }
    for (auto& w : windows)
        if (w->window) gtk_widget_destroy(w->window);
    // Balances the hold taken at startup, and is skipped when startup never ran.
    if (core.held) g_application_release(G_APPLICATION(core.gtk_app));
    g_object_unref(core.gtk_app);
    // Cleared so that a quit still posted by `exit` finds null and does nothing.
    core.gtk_app = nullptr;
    return core.exit_code.load();
}

} // namespace shell
