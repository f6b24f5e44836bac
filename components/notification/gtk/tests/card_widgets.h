// Test helper: a widget of a card window by its style class.
#pragma once

#include <gtk/gtk.h>

// The first widget under `root` (itself included, depth first) that carries the style class.
inline GtkWidget* find_class(GtkWidget* root, const char* style_class) {
    if (gtk_style_context_has_class(gtk_widget_get_style_context(root), style_class)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l && !found; l = l->next) found = find_class(GTK_WIDGET(l->data), style_class);
    g_list_free(children);
    return found;
}
