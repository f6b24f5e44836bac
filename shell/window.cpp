/*
 * Builds GTK windows that each hold one WebKit view, and turns GTK and WebKit signals into window
 * events, hook calls and state flags. Creation fills a shared WindowImpl, connects the signals,
 * registers it in the core under its label and then starts the first load. Window is a thin handle
 * on that WindowImpl: its commands are posted to the main thread and dropped if the window has
 * gone, its questions wait there up to a deadline, and its state checks read atomics directly.
 * Destruction of the GTK widget clears the pointers and removes the registry entry, whichever way
 * it was started.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <algorithm>
#include <webkit2/webkit2.h>

#include "shell/application.h"
#include "shell/detail/app_core.h"
#include "log/log.h"
#include "runtime/callback.h"

namespace shell {

namespace {
constexpr std::string_view log_target = "shell::window";

using detail::AppCore;
using detail::WindowImpl;

// The window holds its core weakly, so this is null once the core has gone and callers must check.
std::shared_ptr<AppCore> app_of(const WindowImpl& w) { return w.app.lock(); }

// Handlers run before this returns, so a veto can be read from the event straight away. Without a
// core nothing is sent and *prevented keeps its old value, which is why callers set it to false
// first.
void emit(WindowImpl& w, WindowEventKind kind, bool* prevented = nullptr) {
    auto core = app_of(w);
    if (!core) return;
    WindowEvent event(w.label, kind);
    core->emit(event);
    if (prevented) *prevented = event.close_prevented();
}

// Each window-event handler runs guarded inside AppCore::emit; these guards only keep the
// shell's own bookkeeping from unwinding into GTK.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    // The fallback is false, so a failure in the bookkeeping lets the close go on. Returning TRUE
    // to GTK stops its default handling, which would destroy the window.
    bool prevented = qrt::guarded("window close request", [&] {
        bool prevented = false;
        emit(*w, WindowEventKind::close_requested, &prevented);
        return prevented;
    }, false);
    return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    // The flags and pointers are cleared before the event goes out, so that a handler of it
    // already sees a dead window and commands still queued by on_main are skipped.
    w->alive.store(false);
    w->visible.store(false);
    w->focused.store(false);
    w->window = nullptr;
    w->view = nullptr;
    qrt::guarded("window destroyed", [&] {
        auto core = app_of(*w);
        std::shared_ptr<WindowImpl> keep; // the registry's reference dies after the event
        if (core) {
            // The lock covers only the registry change and is released before the event is
            // emitted. A handler may therefore create a window, which takes the same mutex.
            std::lock_guard lock(core->windows_mutex);
            auto it = core->windows.find(w->label);
            // The label alone is not enough: the entry is erased only if it holds this very
            // window, so another one registered under the same label stays.
            if (it != core->windows.end() && it->second.get() == w) {
                keep = it->second;
                core->windows.erase(it);
            }
        }
        emit(*w, WindowEventKind::destroyed);
    });
    if (w->content) {
        g_object_unref(w->content);
        w->content = nullptr;
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->focused.store(true);
    qrt::guarded("window focused", [&] { emit(*w, WindowEventKind::focused); });
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    w->focused.store(false);
    qrt::guarded("window unfocused", [&] { emit(*w, WindowEventKind::unfocused); });
    return FALSE;
}

// Visibility follows the real mapping of the window and not the last show or hide request, so
// is_visible() can lag behind a command just posted.
void on_map(GtkWidget*, gpointer data) { static_cast<WindowImpl*>(data)->visible.store(true); }
void on_unmap(GtkWidget*, gpointer data) { static_cast<WindowImpl*>(data)->visible.store(false); }

// "Content-Disposition: attachment": the server wants the file saved, not shown.
bool is_attachment(WebKitResponsePolicyDecision* response) {
    WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
    // The headers are null for a response that did not come over HTTP; such a response does not
    // count as an attachment.
    SoupMessageHeaders* headers = r ? webkit_uri_response_get_http_headers(r) : nullptr;
    char* disposition = nullptr;
    // On success the disposition string belongs to us and is freed below; the parameters, such as
    // a file name, are not asked for.
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    bool attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // TRUE tells WebKit that the decision has been made here, FALSE leaves it to WebKit's default.
    // Each branch that returns TRUE must therefore have called ignore or download on the decision
    // first.
    auto* w = static_cast<WindowImpl*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        // A failing hook refuses: the page stays where it is.
        bool allowed = qrt::guarded("navigation hook", [&] {
            // Without a hook every navigation is allowed; with one, its answer decides.
            return !w->builder.on_navigation || w->builder.on_navigation(url);
        }, false);
        if (!allowed) {
            qlog::debug(log_target, "navigation refused", {{"window", w->label}, {"url", qlog::loggable_url(url)}});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        qrt::guarded("new-window hook", [&] {
            if (w->builder.on_new_window) w->builder.on_new_window(uri ? uri : "");
        });
        // The request is ignored whether the hook ran, threw or was not set, so a link with a
        // target does not open a window by itself.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // A download needs a hook to receive it. With one set, a type WebKit cannot show is
        // downloaded, and so is a page it could show when the server marks it as an attachment.
        // Without one, WebKit's default applies to both.
        if (w->builder.on_download &&
            (!webkit_response_policy_decision_is_mime_type_supported(response) || is_attachment(response))) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// window.open reaches us here (links with a target come through the policy decision).
// The hook decides what to do with the URL; the shell never makes a second view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    qrt::guarded("new-window hook", [&] {
        if (w->builder.on_new_window) w->builder.on_new_window(uri ? uri : "");
    });
    // Null means no new view, so the script's window.open call gets null back.
    return nullptr;
}

// Compares scheme, host, port and user info; path, query and fragment do not matter, so /a and
// /b?x=1 on one host and port match. A URL that does not parse matches nothing, not even itself.
// g_strcmp0 is used because host and user info may be null.
bool same_origin(const std::string& a, const std::string& b) {
    GUri* ua = g_uri_parse(a.c_str(), G_URI_FLAGS_NONE, nullptr);
    GUri* ub = g_uri_parse(b.c_str(), G_URI_FLAGS_NONE, nullptr);
    bool same = ua && ub && g_strcmp0(g_uri_get_scheme(ua), g_uri_get_scheme(ub)) == 0 &&
                g_strcmp0(g_uri_get_host(ua), g_uri_get_host(ub)) == 0 && g_uri_get_port(ua) == g_uri_get_port(ub) &&
                g_strcmp0(g_uri_get_userinfo(ua), g_uri_get_userinfo(ub)) == 0;
    if (ua) g_uri_unref(ua);
    if (ub) g_uri_unref(ub);
    return same;
}

// Keeps committed_uri at the address of the document really shown. Provisional is true from the
// start of a load until it commits or finishes; redirects in between fall to the default branch
// and change nothing. A load that fails before committing ends in FINISHED alone, so the previous
// committed_uri stays.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED: w->provisional = true; break;
    case WEBKIT_LOAD_COMMITTED: {
        w->provisional = false;
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
        break;
    }
    case WEBKIT_LOAD_FINISHED: w->provisional = false; break; // committed, failed or stopped
    default: break;
    }
}

// A same-document navigation (history.pushState, a fragment) changes the URI without a load;
// it cannot leave the origin, so a change of origin is always a load that has not committed.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WindowImpl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // During a provisional load the view may already report the address it is heading for, which
    // must not be taken for the document shown. Before the first commit there is no origin to
    // compare with.
    if (w->provisional || !uri || w->committed_uri.empty()) return;
    std::string now(uri);
    if (same_origin(now, w->committed_uri)) w->committed_uri = std::move(now);
}

GtkWindow* as_window(const std::shared_ptr<WindowImpl>& w) { return w->window ? GTK_WINDOW(w->window) : nullptr; }

void load(WindowImpl& w, const std::string& url) {
    if (w.view) webkit_web_view_load_uri(w.view, url.c_str());
}

} // namespace

namespace detail {

// Touches GTK directly, so it must run on the main thread. A refusal comes back as a null window
// with a message, before any widget has been made.
AppHandle::Created create_window_on_main(const std::shared_ptr<AppCore>& core, WindowBuilder b) {
    if (b.label.empty()) return {nullptr, "a window needs a label"};
    if (core->ended.load()) return {nullptr, "the application has ended"};
    {
        std::lock_guard lock(core->windows_mutex);
        if (core->windows.count(b.label)) return {nullptr, "a window labelled " + b.label + " exists already"};
    }
    auto w = std::make_shared<WindowImpl>();
    w->label = b.label;
    w->app = core;

    w->content = webkit_user_content_manager_new();
    // Layers above the window (the page bridge) add their scripts first, so that the
    // window's own scripts can use them.
    std::vector<WebViewInitializer> inits;
    {
        // The list is copied under the lock and the initializers are called without it, so one of
        // them may use the core's handlers without blocking on itself.
        std::lock_guard lock(core->handlers_mutex);
        inits = core->webview_initializers;
    }
    // At this point an initializer finds only the label, the core and the content manager set. The
    // view and the window are still null and the builder is not filled in yet.
    for (auto& init : inits) init(w);
    for (const auto& script : b.scripts) {
        // Runs in the top frame only, before the page's own scripts, so a frame inside the page
        // does not get these scripts. The manager keeps its own reference, hence the unref.
        WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (!b.user_agent.empty()) webkit_settings_set_user_agent(settings, b.user_agent.c_str());
    // Let window.open through to the new-window hook, which decides; no view is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    // The content manager and the context can only be given while the view is being constructed.
    // The view takes its own reference to the settings, so ours is dropped right after.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                           settings, "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(settings);

    GtkWidget* win = gtk_application_window_new(core->gtk_app);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), b.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), b.size.width, b.size.height);
    if (b.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = b.min_size->width;
        geometry.min_height = b.min_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // Gravity must be set before the move because it chooses the reference point. With south-east
    // that point is x plus width and y plus height: a 300x200 window moved to 1620,880 has its
    // bottom-right corner at 1920,1080.
    if (b.anchor_bottom_right) gtk_window_set_gravity(GTK_WINDOW(win), GDK_GRAVITY_SOUTH_EAST);
    if (b.position) gtk_window_move(GTK_WINDOW(win), b.position->x, b.position->y);
    else gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(win), b.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), b.keep_above);
    if (b.sticky) gtk_window_stick(GTK_WINDOW(win));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), b.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), b.skip_taskbar || b.skip_pager);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), b.focus_on_map);
    // An unfocused window refuses the focus until it is asked to take it (focus()): window
    // managers focus a window that goes fullscreen (openbox does) whatever its map hint says.
    if (!b.focus_on_map) gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(win), b.resizable);
    if (b.icon_rgba) {
        // 32x32 pixels of four bytes, so rows of 128 bytes and 4096 bytes in all. The pixbuf
        // borrows this memory and has no function to free it, so the pixels must stay valid as
        // long as the icon is in use, not just during this call.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(b.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                   nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(win), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    // The handlers get a plain pointer that holds no reference, so the WindowImpl must live as
    // long as its connections. Each instance and handler id is recorded for that reason.
    WindowImpl* raw = w.get();
    auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
        w->connections.emplace_back(instance, g_signal_connect(instance, signal, cb, raw));
    };
    connect(win, "delete-event", G_CALLBACK(on_delete));
    connect(win, "destroy", G_CALLBACK(on_destroy));
    connect(win, "focus-in-event", G_CALLBACK(on_focus_in));
    connect(win, "focus-out-event", G_CALLBACK(on_focus_out));
    connect(win, "map", G_CALLBACK(on_map));
    connect(win, "unmap", G_CALLBACK(on_unmap));
    connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(w->view, "create", G_CALLBACK(on_create));
    connect(w->view, "load-changed", G_CALLBACK(on_load_changed));
    connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed));

    // From here on b is moved from and only w->builder may be read. This must come before the
    // load, since the policy handlers look up their hooks in w->builder.
    w->builder = std::move(b);
    {
        std::lock_guard lock(core->windows_mutex);
        // Registered before the load and before the window is shown, so code reacting to its first
        // events can already find it by label.
        core->windows.emplace(w->label, w);
    }

    const PageSource& page = w->builder.page;
    load(*w, page.kind == PageSource::Kind::builtin ? builtin_url(page.target) : page.target);
    // The view is shown on its own because the window may stay hidden; a later show of the window
    // then brings up the view with it.
    gtk_widget_show(GTK_WIDGET(w->view));
    if (core->options.prepare_window) core->options.prepare_window(win, w->label);
    // Window functions are set on the GdkWindow, which exists only after realizing. With
    // minimizable false and maximizable true, removed is GDK_FUNC_MINIMIZE, and together with
    // GDK_FUNC_ALL that leaves everything except minimizing.
    if (!w->builder.minimizable || !w->builder.maximizable) {
        // With GDK_FUNC_ALL set, the other flags name what is taken away.
        gtk_widget_realize(win);
        int removed = (w->builder.minimizable ? 0 : GDK_FUNC_MINIMIZE) | (w->builder.maximizable ? 0 : GDK_FUNC_MAXIMIZE);
        gdk_window_set_functions(gtk_widget_get_window(win), static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
    }
    if (w->builder.visible) gtk_widget_show(win);
    qlog::debug(log_target, "window created", {{"window", w->label}});
    return {std::make_shared<Window>(w), {}};
}

} // namespace detail

const std::string& Window::label() const { return m_impl->label; }

namespace {
// A posted command holds the window only weakly, so it does not keep a closed one in memory. If
// the window has gone by the time the command runs, it is dropped silently and the caller is not
// told. While fn runs, the locked pointer keeps the WindowImpl alive.
template <class F>
void on_main(const std::shared_ptr<WindowImpl>& impl, F fn) {
    std::weak_ptr<WindowImpl> weak = impl;
    post([weak, fn = std::move(fn)]() mutable {
        auto w = weak.lock();
        if (w && w->alive.load() && w->window) fn(w);
    });
}
} // namespace

void Window::show() const {
    on_main(m_impl, [](auto& w) {
        gtk_widget_show(w->window);
        gtk_window_present(as_window(w));
    });
}
// Leaves out the present call that show() makes, since presenting raises the window and asks for
// the focus.
void Window::show_without_focus() const {
    on_main(m_impl, [](auto& w) { gtk_widget_show(w->window); });
}
void Window::hide() const {
    on_main(m_impl, [](auto& w) { gtk_widget_hide(w->window); });
}
void Window::unminimize() const {
    on_main(m_impl, [](auto& w) { gtk_window_deiconify(as_window(w)); });
}
// Accepting focus has to be switched on before presenting, because a window created with
// focus_on_map off refuses it. It stays on afterwards.
void Window::focus() const {
    on_main(m_impl, [](auto& w) {
        gtk_window_set_accept_focus(as_window(w), TRUE);
        gtk_widget_show(w->window);
        gtk_window_present_with_time(as_window(w), GDK_CURRENT_TIME);
    });
}
// Destroying a widget does not send delete-event, so the close request is emitted here by hand to
// give handlers the same veto as on_delete. The window pointer is checked again because a handler
// may have destroyed the window meanwhile.
void Window::close() const {
    on_main(m_impl, [](auto& w) {
        bool prevented = false;
        emit(*w, WindowEventKind::close_requested, &prevented);
        if (!prevented && w->window) gtk_widget_destroy(w->window);
    });
}
// Sends no close request, so handlers cannot prevent it; they still get the destroyed event
// through on_destroy.
void Window::destroy() const {
    on_main(m_impl, [](auto& w) { gtk_widget_destroy(w->window); });
}
void Window::set_fullscreen(bool on) const {
    on_main(m_impl, [on](auto& w) {
        if (on) gtk_window_fullscreen(as_window(w));
        else gtk_window_unfullscreen(as_window(w));
    });
}
void Window::set_keep_above(bool on) const {
    on_main(m_impl, [on](auto& w) { gtk_window_set_keep_above(as_window(w), on); });
}
void Window::move(int x, int y) const {
    on_main(m_impl, [x, y](auto& w) { gtk_window_move(as_window(w), x, y); });
}
void Window::resize(int width, int height) const {
    // GTK accepts only positive sizes, so a resize to 0 by -5 becomes 1 by 1.
    on_main(m_impl, [width, height](auto& w) { gtk_window_resize(as_window(w), std::max(1, width), std::max(1, height)); });
}
void Window::navigate(const std::string& url) const {
    on_main(m_impl, [url](auto& w) { load(*w, url); });
}
void Window::reload() const {
    on_main(m_impl, [](auto& w) {
        if (!w->view) return;
        // A page busy in its script holds its web process: WebKit marks it unresponsive a few
        // seconds after it was asked something; then only a new process loads the page again.
        if (!webkit_web_view_get_is_web_process_responsive(w->view)) webkit_web_view_terminate_web_process(w->view);
        webkit_web_view_reload(w->view);
    });
}
void Window::set_title(const std::string& title) const {
    on_main(m_impl, [title](auto& w) { gtk_window_set_title(as_window(w), title.c_str()); });
}

namespace {
// Carries the callback through WebKit's C interface as a raw pointer. evaluate() allocates it and
// on_evaluated frees it.
struct EvalData {
    std::function<void(const ScriptResult&)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Ownership is taken first, so the data is freed on every way out, also when the script
    // failed.
    std::unique_ptr<EvalData> eval(static_cast<EvalData*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult out;
    if (value) {
        out.ok = true;
        // Undefined has no JSON form and is reported as "null", as is a value that cannot be
        // converted. The script 1 + 1 gives ok with "2", and one that yields nothing gives ok with
        // "null".
        if (jsc_value_is_undefined(value)) {
            out.json = "null";
        } else {
            char* json = jsc_value_to_json(value, 0);
            out.json = json ? json : "null";
            g_free(json);
        }
        g_object_unref(value);
    } else {
        out.error = error ? error->message : "script failed";
    }
    if (error) g_error_free(error);
    if (eval->done) qrt::guarded("script result callback", [&] { eval->done(out); });
}
} // namespace

// The result arrives later, in on_evaluated. If the window has gone before the posted command
// runs, the script is not started and done is not called, so a caller must not wait for it without
// a limit.
void Window::evaluate(const std::string& script, std::function<void(const ScriptResult&)> done) const {
    on_main(m_impl, [script, done = std::move(done)](auto& w) mutable {
        auto* data = new EvalData{std::move(done)};
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_evaluated, data);
    });
}

// These three read atomics kept up to date by the signal handlers, so they need no trip to the
// main thread. The alive check makes a destroyed window report false.
bool Window::is_focused() const { return m_impl->alive.load() && m_impl->focused.load(); }
bool Window::is_visible() const { return m_impl->alive.load() && m_impl->visible.load(); }
bool Window::is_alive() const { return m_impl->alive.load(); }

// An empty string can mean a destroyed window, a view without an address or a main thread that did
// not answer in time. The closure holds its own shared pointer because it may still run after the
// deadline, when this call has returned.
std::string Window::url() const {
    auto impl = m_impl;
    auto answer = ask(
        [impl]() -> std::string {
            if (!impl->alive.load() || !impl->view) return {};
            const char* uri = webkit_web_view_get_uri(impl->view);
            return uri ? uri : "";
        },
        query_deadline);
    return answer ? *answer : std::string();
}

std::optional<Monitor> Window::monitor() const {
    auto impl = m_impl;
    auto answer = ask(
        [impl]() -> std::optional<Monitor> {
            if (!impl->alive.load() || !impl->window) return std::nullopt;
            GdkWindow* gdk = gtk_widget_get_window(impl->window);
            // There is no GdkWindow until the window has been realized, so one that was created
            // hidden may have no monitor yet.
            if (!gdk) return std::nullopt;
            GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
            if (!m) return std::nullopt;
            return detail::physical_monitor(m);
        },
        query_deadline);
    // The answer is an optional inside an optional: the outer one is empty when the deadline
    // passed, the inner one when no monitor was found. Callers see both as nullopt.
    return answer ? *answer : std::nullopt;
}

// Both pointers are lent without a reference and become null in on_destroy, so use them on the
// main thread and do not store them.
void* Window::web_view() const { return m_impl->view; }
void* Window::gtk_window() const { return m_impl->window; }

} // namespace shell
