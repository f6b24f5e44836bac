#include "window_state_gtk.h"

#include <algorithm>
#include <vector>

#include <gtk/gtk.h>

namespace desktop {
namespace {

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
        // The normal geometry before the latest configure: a window manager may report the
        // maximized size just before it reports the maximized state.
        std::optional<WindowGeometry> before_last;
        bool was_maximized = false;
    };

    std::filesystem::path file;
    std::function<bool(std::string_view)> keep;
    WindowStates states;
    std::vector<Tracked> tracked;

    Tracked* find(GtkWindow* window) {
        auto it = std::find_if(tracked.begin(), tracked.end(), [&](const Tracked& t) { return t.window == window; });
        return it == tracked.end() ? nullptr : &*it;
    }

    // Takes the window's normal geometry while it is shown and neither maximized nor full
    // screen; the maximized flag whenever it is shown.
    void capture(Tracked& t) {
        if (!gtk_widget_get_visible(GTK_WIDGET(t.window)) || !gtk_widget_get_realized(GTK_WIDGET(t.window))) return;
        GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(t.window)));
        auto& entry = states[t.label];
        bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        if (!maximized && !(state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))) {
            WindowGeometry now{};
            gtk_window_get_position(t.window, &now.x, &now.y);
            gtk_window_get_size(t.window, &now.width, &now.height);
            if (now.width > 0 && now.height > 0) {
                if (entry.width > 0 && (entry.x != now.x || entry.y != now.y || entry.width != now.width ||
                                        entry.height != now.height))
                    t.before_last = entry;
                entry.x = now.x;
                entry.y = now.y;
                entry.width = now.width;
                entry.height = now.height;
            }
        }
        if (maximized && !t.was_maximized && t.before_last) {
            // The geometry taken just before the maximized state was reported may already be
            // the maximized one: then the one before it is the normal geometry.
            int width = 0, height = 0;
            gtk_window_get_size(t.window, &width, &height);
            if (width == entry.width && height == entry.height) {
                entry.x = t.before_last->x;
                entry.y = t.before_last->y;
                entry.width = t.before_last->width;
                entry.height = t.before_last->height;
            }
        }
        t.was_maximized = maximized;
        if (!(state & GDK_WINDOW_STATE_FULLSCREEN)) entry.maximized = maximized;
        if (entry.width <= 0 || entry.height <= 0) states.erase(t.label);
    }

    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (auto* t = impl->find(GTK_WINDOW(widget))) impl->capture(*t);
        return FALSE;
    }

    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* t = impl->find(GTK_WINDOW(widget));
        if (!t) return FALSE;
        bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        if (maximized) {
            impl->capture(*t);
        } else if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
            // Unmaximized: the next configure brings the normal geometry back.
            auto it = impl->states.find(t->label);
            if (it != impl->states.end()) it->second.maximized = false;
            t->was_maximized = false;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget* widget, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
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
    for (auto& t : m_impl->tracked) g_signal_handlers_disconnect_by_data(t.window, m_impl.get());
}

void WindowStateKeeper::track(GtkWindow* window, const std::string& label) {
    if (!m_impl->keep(label) || m_impl->find(window)) return;
    if (auto it = m_impl->states.find(label); it != m_impl->states.end()) m_impl->apply(window, it->second);
    m_impl->tracked.push_back({window, label, std::nullopt, false});
    g_signal_connect(window, "configure-event", G_CALLBACK(Impl::on_configure), m_impl.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(Impl::on_state), m_impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), m_impl.get());
}

std::optional<std::string> WindowStateKeeper::save() {
    for (auto& t : m_impl->tracked) m_impl->capture(t);
    return write_window_states(m_impl->file, m_impl->states);
}

const WindowStates& WindowStateKeeper::states() const { return m_impl->states; }

} // namespace desktop
