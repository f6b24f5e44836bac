// The floor for the startup and idle benchmarks: the least a GTK + WebKitGTK program does to
// show the launch page (same scheme, same bytes), or the address given as its one argument.
// Prints "LOADED t=<ms since start>".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "resources/assets.h"

namespace {
const auto start = std::chrono::steady_clock::now();

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto page = resources::embedded_assets().get(webkit_uri_scheme_request_get_path(request));
    auto* owned = new std::string(page ? *page : std::string());
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("LOADED t=%ld\n", static_cast<long>(ms));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "quelto-app", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "quelto-app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
