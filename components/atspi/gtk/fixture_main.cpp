// A small GTK program that the accessibility tests inspect. Run it through a link named like
// the application it poses as ("zoom", "slack", "chromium"); its arguments describe its
// windows:
//   window TITLE | button LABEL | off-button LABEL | label TEXT | entry | spin | secret |
//   check LABEL |
//   chain N (N nested boxes) | labels N (N labels) | web TITLE HTML (a web view's window)
// It prints "ready" once its windows are shown, and after each configure of a window the
// screen geometry of every widget made by a word above: "geom <i> x y w h", then "geom-end".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::vector<GtkWidget*> g_widgets;
std::vector<GtkWidget*> g_windows;

gboolean print_geometry(gpointer) {
    for (std::size_t i = 0; i < g_widgets.size(); ++i) {
        GtkWidget* widget = g_widgets[i];
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        GdkWindow* gdk = gtk_widget_get_window(top);
        if (!gdk || !gtk_widget_get_mapped(widget)) continue;
        int ox = 0, oy = 0, x = 0, y = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        std::printf("geom %zu %d %d %d %d\n", i, ox + x, oy + y, a.width, a.height);
    }
    std::printf("geom-end\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
    g_timeout_add(100, print_geometry, nullptr);
    return FALSE;
}

GtkWidget* new_window(const char* title) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_windows.push_back(window);
    return window;
}

void add(GtkWidget* box, GtkWidget* widget) {
    gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    g_widgets.push_back(widget);
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* box = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (word == "window") {
            GtkWidget* window = new_window(arg);
            box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
            gtk_container_add(GTK_CONTAINER(window), box);
            ++i;
        } else if (word == "web") {
            GtkWidget* window = new_window(arg);
            GtkWidget* view = webkit_web_view_new();
            gtk_container_add(GTK_CONTAINER(window), view);
            webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), i + 2 < argc ? argv[i + 2] : "", "http://127.0.0.1/");
            box = nullptr;
            i += 2;
        } else if (!box) {
            std::fprintf(stderr, "%s needs a window first\n", word.c_str());
            return 2;
        } else if (word == "button" || word == "off-button") {
            GtkWidget* button = gtk_button_new_with_label(arg);
            gtk_widget_set_sensitive(button, word == "button");
            add(box, button);
            ++i;
        } else if (word == "label") {
            add(box, gtk_label_new(arg));
            ++i;
        } else if (word == "entry") {
            add(box, gtk_entry_new());
        } else if (word == "spin") {
            add(box, gtk_spin_button_new_with_range(0, 10, 1));
        } else if (word == "secret") {
            GtkWidget* entry = gtk_entry_new();
            gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
            add(box, entry);
        } else if (word == "check") {
            add(box, gtk_check_button_new_with_label(arg));
            ++i;
        } else if (word == "chain") {
            GtkWidget* inner = box;
            for (int n = std::atoi(arg); n > 0; --n) {
                GtkWidget* next = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
                gtk_container_add(GTK_CONTAINER(inner), next);
                inner = next;
            }
            ++i;
        } else if (word == "labels") {
            for (int n = std::atoi(arg); n > 0; --n)
                gtk_box_pack_start(GTK_BOX(box), gtk_label_new("item"), FALSE, FALSE, 0);
            ++i;
        } else {
            std::fprintf(stderr, "unknown word %s\n", word.c_str());
            return 2;
        }
    }
    for (GtkWidget* window : g_windows) gtk_widget_show_all(window);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
