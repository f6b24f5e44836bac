/*
 * Copies text to the desktop clipboard through GTK, first replacing bytes that are not UTF-8, and
 * reports a missing display or clipboard as a returned message.
 */
#include "desktop/gtk/clipboard.h"

#include <gtk/gtk.h>

namespace desktop {

std::optional<std::string> set_clipboard_text(std::string_view text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::string(clipboard_unsupported);
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::string(clipboard_unsupported);
    std::string valid(text);
    if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
        gchar* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
        valid = fixed;
        g_free(fixed);
    }
    // GTK copies the bytes, so the local string may end with this call; the explicit length
    // carries an empty text as zero bytes.
    gtk_clipboard_set_text(clipboard, valid.data(), static_cast<gint>(valid.size()));
    // Lets a clipboard manager keep the text after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return std::nullopt;
}

} // namespace desktop
