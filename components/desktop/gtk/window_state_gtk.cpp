#include "desktop/gtk/window_state_gtk.h"

#include <algorithm>
#include <vector>

#include <gtk/gtk.h>

namespace desktop {
namespace {

// A normal geometry counts once it has held this long without the window becoming maximized:
// while maximizing, window managers report the new position (and sometimes the new size)
// before the maximized state.
constexpr guint settle_ms = 400;

bool on_some_monitor(const WindowGeometry& g) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        GdkRectangle window{g.x, g.y, g.width, g.height};
        if (gdk_rectangle_intersect(&area, &window, nullptr)) return true;
    }
    return false;
}

} // namespace

struct WindowStateKeeper::Impl {
    struct Tracked {
        GtkWindow* window;
        std::string label;
        std::optional<WindowGeometry> pending; // the latest normal geometry, not settled yet
        guint timer = 0;
    };
    struct TimerData {
        Impl* impl;
        GtkWindow* window;
    };

    std::filesystem::path file;
    std::function<bool(std::string_view)> keep;
    WindowStates states;
    std::vector<Tracked> tracked;

    Tracked* find(GtkWindow* window) {
        auto it = std::find_if(tracked.begin(), tracked.end(), [&](const Tracked& t) { return t.window == window; });
        return it == tracked.end() ? nullptr : &*it;
    }

    void stop_timer(Tracked& t) {
        if (t.timer) g_source_remove(t.timer);
        t.timer = 0;
    }

    // Takes the pending normal geometry into the entry; the maximized flag stays as it is.
    void settle(Tracked& t) {
        stop_timer(t);
        if (!t.pending) return;
        auto [it, added] = states.try_emplace(t.label, *t.pending);
        if (!added) {
            bool maximized = it->second.maximized;
            it->second = *t.pending;
            it->second.maximized = maximized;
        }
        t.pending.reset();
    }

    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* t = impl->find(GTK_WINDOW(widget));
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (!t || !gdk) return FALSE;
        constexpr auto not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
        if (gdk_window_get_state(gdk) & not_normal) return FALSE;
        WindowGeometry g{};
        gtk_window_get_position(t->window, &g.x, &g.y);
        gtk_window_get_size(t->window, &g.width, &g.height);
        if (g.width <= 0 || g.height <= 0) return FALSE;
        t->pending = g;
        impl->stop_timer(*t);
        t->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, settle_ms,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<TimerData*>(data);
                if (auto* t = d->impl->find(d->window)) {
                    t->timer = 0; // this source ends with the return below
                    d->impl->settle(*t);
                }
                return G_SOURCE_REMOVE;
            },
            new TimerData{impl, t->window}, [](gpointer data) { delete static_cast<TimerData*>(data); });
        return FALSE;
    }

    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* t = impl->find(GTK_WINDOW(widget));
        if (!t || !(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
        bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        auto it = impl->states.find(t->label);
        if (maximized) {
            // What was reported on the way to maximized is not the normal geometry; only a
            // window never seen settled keeps it, for want of anything better.
            impl->stop_timer(*t);
            if (it == impl->states.end() && t->pending) it = impl->states.emplace(t->label, *t->pending).first;
            t->pending.reset();
        }
        if (it != impl->states.end()) it->second.maximized = maximized;
        return FALSE;
    }

    static void on_destroy(GtkWidget* widget, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (auto* t = impl->find(GTK_WINDOW(widget))) impl->settle(*t);
        std::erase_if(impl->tracked, [&](const Tracked& t) { return t.window == GTK_WINDOW(widget); });
    }

    void apply(GtkWindow* window, const WindowGeometry& g) {
        gtk_window_resize(window, g.width, g.height);
        if (on_some_monitor(g)) gtk_window_move(window, g.x, g.y);
        if (g.maximized) gtk_window_maximize(window);
    }
};

WindowStateKeeper::WindowStateKeeper(std::filesystem::path file, std::function<bool(std::string_view)> keep)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->file = std::move(file);
    m_impl->keep = std::move(keep);
    for (auto& [label, geometry] : read_window_states(m_impl->file))
        if (m_impl->keep(label)) m_impl->states.emplace(label, geometry);
}

WindowStateKeeper::~WindowStateKeeper() {
    for (auto& t : m_impl->tracked) {
        m_impl->stop_timer(t);
        g_signal_handlers_disconnect_by_data(t.window, m_impl.get());
    }
}

void WindowStateKeeper::track(GtkWindow* window, const std::string& label) {
    if (!m_impl->keep(label) || m_impl->find(window)) return;
    if (auto it = m_impl->states.find(label); it != m_impl->states.end()) m_impl->apply(window, it->second);
    m_impl->tracked.push_back({window, label, std::nullopt, 0});
    g_signal_connect(window, "configure-event", G_CALLBACK(Impl::on_configure), m_impl.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(Impl::on_state), m_impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), m_impl.get());
}

std::optional<std::string> WindowStateKeeper::save() {
    for (auto& t : m_impl->tracked) m_impl->settle(t);
    return write_window_states(m_impl->file, m_impl->states);
}

const WindowStates& WindowStateKeeper::states() const { return m_impl->states; }

} // namespace desktop
