// Process entry: the probe, the display back-end choice, the panic hook and logging, in this
// order, then the GTK main loop on this thread.
#include "logging.h"
#include "names.h"
#include "panic_log.h"
#include "startup.h"

#include <cstdio>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (quelto::is_probe_request(argc, argv)) return quelto::run_probe();
    bool wayland_line = quelto::choose_display_backend();
    quelto::install_panic_hook();
    quelto::start_logging(wayland_line);

    if (!gtk_init_check(&argc, &argv)) {
        qlog::error(quelto::target_app, "cannot open the display");
        std::fprintf(stderr, "quelto-desktop: cannot open the display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), quelto::product_name.data());
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
