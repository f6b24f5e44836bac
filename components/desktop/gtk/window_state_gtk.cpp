#include "desktop/gtk/window_state_gtk.h"

#include <algorithm>
#include <array>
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

// The frame's left, right, top and bottom widths as the window manager last told them.
std::optional<std::array<int, 4>> frame_extents(GdkWindow* gdk) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                          gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type, &format, &length, &data))
        return std::nullopt;
    std::optional<std::array<int, 4>> extents;
    if (format == 32 && length == 4 * sizeof(long)) { // GDK hands 32-bit items over as longs
        const auto* items = reinterpret_cast<const long*>(data);
        int scale = gdk_window_get_scale_factor(gdk);
        extents = {static_cast<int>(items[0]) / scale, static_cast<int>(items[1]) / scale,
                   static_cast<int>(items[2]) / scale, static_cast<int>(items[3]) / scale};
    }
    g_free(data);
    return extents;
}

// How far into the frame gtk_window_get_position's reference point lies along one axis, for
// a gravity at its start (0), middle (1) or end (2).
int reference_offset(int place, int frame, int size) {
    return place == 1 ? frame / 2 - size / 2 : place == 2 ? frame - size : 0;
}

// Where a window manager's own report puts the window: its client area at the event's root
// coordinates, turned into the position gtk_window_get_position gives for the window's gravity
// (the frame's corner for the usual north-west). The frame extents can only be asked now, and
// some window managers change them on maximizing: the report is taken only while the server
// still shows the client area where it says. Nothing otherwise, or where no extents are known.
std::optional<WindowGeometry> reported_geometry(GtkWindow* window, GdkWindow* gdk, const GdkEventConfigure& event) {
    WindowGeometry g{event.x, event.y, event.width, event.height, false};
    auto extents = frame_extents(gdk);
    int x = 0, y = 0, width = 0, height = 0;
    gdk_window_get_origin(gdk, &x, &y);
    gdk_window_get_geometry(gdk, nullptr, nullptr, &width, &height);
    if (x != event.x || y != event.y || width != event.width || height != event.height) return std::nullopt;
    GdkGravity gravity = gtk_window_get_gravity(window);
    if (gravity == GDK_GRAVITY_STATIC) return g;
    if (!extents) return std::nullopt;
    auto [left, right, top, bottom] = *extents;
    g.x -= left;
    g.y -= top;
    int frame_width = event.width + left + right, frame_height = event.height + top + bottom;
    // GDK numbers the gravities row by row from north-west: column and row say which.
    int column = (gravity - GDK_GRAVITY_NORTH_WEST) % 3, row = (gravity - GDK_GRAVITY_NORTH_WEST) / 3;
    g.x += reference_offset(column, frame_width, event.width);
    g.y += reference_offset(row, frame_height, event.height);
    return g;
}

} // namespace

struct WindowStateKeeper::Impl {
    struct Tracked {
        GtkWindow* window;
        std::string label;
        std::optional<WindowGeometry> pending; // the latest normal geometry, not settled yet
        // The latest normal geometry the window manager reported itself, once it placed the window.
        std::optional<WindowGeometry> reported;
        std::optional<WindowGeometry> requested; // what the window asked for before it was shown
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

    // A position asked of the server while an event is handled can be from a later moment
    // than the event (the window manager still reparenting, or already maximizing); the later
    // moment's own event follows, so such an answer only ever stays pending. A synthetic event
    // is the window manager's own word on where it placed the window.
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto* t = impl->find(GTK_WINDOW(widget));
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (!t || !gdk) return FALSE;
        constexpr auto not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
        if (gdk_window_get_state(gdk) & not_normal) return FALSE;
        std::optional<WindowGeometry> reported;
        if (event->send_event) reported = reported_geometry(t->window, gdk, *event);
        WindowGeometry g{};
        if (reported) {
            g = *reported;
        } else {
            gtk_window_get_position(t->window, &g.x, &g.y);
            gtk_window_get_size(t->window, &g.width, &g.height);
        }
        if (g.width <= 0 || g.height <= 0) return FALSE;
        if (reported) t->reported = g;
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
            // What was reported on the way to maximized is not the normal geometry. A window
            // never seen settled keeps where the window manager last said it placed the
            // window, else what it asked for: a position asked of the server just before may
            // be from before placement or already the maximized one.
            impl->stop_timer(*t);
            auto normal = t->reported ? t->reported : t->requested;
            if (it == impl->states.end() && normal) it = impl->states.emplace(t->label, *normal).first;
            t->pending.reset();
        }
        if (it != impl->states.end()) it->second.maximized = maximized;
        return FALSE;
    }

    // Before it is mapped, GTK answers with the geometry it will ask the window manager for.
    static void note_request(Tracked& t) {
        if (!gtk_widget_get_realized(GTK_WIDGET(t.window)) || gtk_widget_get_mapped(GTK_WIDGET(t.window))) return;
        WindowGeometry g{};
        gtk_window_get_position(t.window, &g.x, &g.y);
        gtk_window_get_size(t.window, &g.width, &g.height);
        if (g.width > 0 && g.height > 0) t.requested = g;
    }

    static void on_realize(GtkWidget* widget, gpointer self) {
        if (auto* t = static_cast<Impl*>(self)->find(GTK_WINDOW(widget))) note_request(*t);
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
    m_impl->tracked.push_back({window, label, {}, {}, {}, 0});
    Impl::note_request(m_impl->tracked.back());
    g_signal_connect(window, "realize", G_CALLBACK(Impl::on_realize), m_impl.get());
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
