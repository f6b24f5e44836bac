/*
 * Builds the widgets inside a card's window and answers the clicks on them. rebuild_card is the
 * way in: it discards the old content, builds the compact or the expanded view from the CardState
 * and lays the close button over it. The views leave pointers to their changing labels and
 * progress bar in the CardState, where the periodic tick updates them in place. Signal handlers
 * carry a copy of the card's key rather than a pointer to its state, so a signal that arrives
 * after the card has closed finds no card. Most clicks fire a callback and then close the card by
 * key.
 */
#include "notification/gtk/detail/card_view.h"

#include "notification/callbacks.h"
#include "notification/component.h"
#include "notification/gtk/card_icons.h"
#include "notification/gtk/card_windows.h"
#include "runtime/callback.h"
#include "text/white_space.h"

namespace qcard::detail {

namespace {

// ---- widget signals

void on_primary_clicked(GtkButton*, gpointer data) {
    qrt::guarded("notification::action", [&] {
        // An own copy, so the key does not depend on the string stored with the button while the
        // callback and the close run.
        std::string key = key_of(data);
        // The callback comes first, while the card is still listed. Should it close the card
        // itself, the close_card after it finds no such key and does nothing.
        fire_on_action(key);
        close_card(key, CloseReason::Answered);
    });
}

void on_close_clicked(GtkButton*, gpointer data) {
    // Unlike Answered, ByUser makes close_at fire the closed callback.
    qrt::guarded("notification::close", [&] { close_card(std::string(key_of(data)), CloseReason::ByUser); });
}

void on_footer_clicked(GtkButton*, gpointer data) {
    qrt::guarded("notification::footer", [&] {
        std::string key = key_of(data);
        fire_on_footer(key);
        close_card(key, CloseReason::Answered);
    });
}

struct OptionData {
    std::string key;
    // Position in the notification's options, or their count for the added "Create New Note..."
    // item.
    std::uint32_t index;
};

void on_option_activate(GtkMenuItem*, gpointer data) {
    qrt::guarded("notification::option", [&] {
        auto option = *static_cast<OptionData*>(data);
        fire_on_option(option.key, option.index);
        close_card(option.key, CloseReason::Answered);
    });
}

void on_show_less_clicked(GtkButton*, gpointer data) {
    // Toggling rebuilds the card and so destroys the button being clicked; the key is passed as a
    // separate string for that reason.
    qrt::guarded("notification::show_less", [&] { toggle_card_expanded(std::string(key_of(data))); });
}

struct PressData {
    std::string key;
    // Worked out when the view is built; toggle_card_expanded tests it again before expanding.
    bool expandable;
    GtkWidget* options_button; // in the same view as the pressed area, gone with it
};

// One press has one meaning, chosen in a fixed order: open the Options menu, else expand, else
// report the press and close. A card with both options and participants therefore opens its menu
// and does not expand.
gboolean on_card_press(GtkWidget*, GdkEventButton*, gpointer data) {
    qrt::guarded("notification::press", [&] {
        // Copied out because expanding destroys the pressed area to which the data belongs.
        auto press = *static_cast<PressData*>(data);
        if (press.options_button) {
            gtk_button_clicked(GTK_BUTTON(press.options_button));
        } else if (press.expandable) {
            toggle_card_expanded(press.key);
        } else {
            fire_on_pressed(press.key);
            close_card(press.key, CloseReason::Answered);
        }
    });
    // Handled: the press goes no further up the widget tree.
    return TRUE;
}

// ---- views

// A card is 360 px wide whatever its texts: a label that is ellipsized or wrapped asks for
// no width of its own (otherwise the window grows to the text's natural width and its buttons
// leave the screen) and fills the width it is given, its text still at the start.
void fit_to_card(GtkWidget* l) {
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
    gtk_widget_set_halign(l, GTK_ALIGN_FILL);
}

GtkWidget* label(const std::string& text, const char* style_class, bool ellipsize) {
    GtkWidget* l = gtk_label_new(text.c_str()); // plain text, never markup
    gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
    gtk_widget_set_halign(l, GTK_ALIGN_START);
    // Must follow the START alignment above, since fit_to_card replaces it with FILL. The xalign
    // of 0 then keeps the text at the left edge.
    if (ellipsize) {
        gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
        fit_to_card(l);
    }
    if (style_class) gtk_style_context_add_class(gtk_widget_get_style_context(l), style_class);
    return l;
}

void add_class(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

// `fill` sets both expand and fill: the child either takes the spare room and grows into it, or
// keeps its own size.
void pack(GtkWidget* box, GtkWidget* child, bool fill = false) {
    gtk_box_pack_start(GTK_BOX(box), child, fill, fill, 0);
}

// Takes over the caller's reference. The image widget holds its own, so the pixbuf must not be
// used through the old pointer unless someone else keeps it. A null pixbuf must be filtered out
// before the call.
GtkWidget* image_of(GdkPixbuf* pixbuf, int size) {
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    gtk_image_set_pixel_size(GTK_IMAGE(image), size);
    g_object_unref(pixbuf);
    return image;
}

// A pixel size does not shrink a pixbuf: images come at 28 px, the footer shows 14.
GdkPixbuf* scaled_to(GdkPixbuf* pixbuf, int size) {
    // Both sides must fit: a 14x14 pixbuf passes through unchanged, a 28x28 one is scaled.
    if (gdk_pixbuf_get_width(pixbuf) <= size && gdk_pixbuf_get_height(pixbuf) <= size) return pixbuf;
    GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    if (!small) return pixbuf;
    // Dropped only once the smaller pixbuf exists. If scaling fails the original is returned, so
    // the caller has exactly one reference to hand on in either case.
    g_object_unref(pixbuf);
    return small;
}

GtkWidget* primary_button(CardState& c, std::string_view fallback) {
    const auto& n = c.notification;
    // A label that is present but empty is still used; the fallback serves only an absent one. The
    // copy also gives GTK the terminated string that a string_view does not promise.
    std::string caption = n.action_label ? *n.action_label : std::string(fallback);
    GtkWidget* button = gtk_button_new_with_label(caption.c_str());
    add_class(button, "action-button");
    if (n.destructive) add_class(button, "destructive-action-button");
    connect_key(button, "clicked", G_CALLBACK(on_primary_clicked), c.key);
    return button;
}

// The options must be present, as they are dereferenced unchecked; compact_view calls this only
// for a non-empty list.
GtkWidget* options_button(CardState& c) {
    const auto& options = *c.notification.options;
    GtkWidget* menu = gtk_menu_new();
    auto add_item = [&](const std::string& caption, std::uint32_t index) {
        GtkWidget* item = gtk_menu_item_new_with_label(caption.c_str());
        // Each item owns its OptionData, freed by GLib together with the signal connection.
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_option_activate), new OptionData{c.key, index},
            [](gpointer data, GClosure*) { delete static_cast<OptionData*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    for (std::uint32_t i = 0; i < options.size(); ++i) add_item(options[i], i);
    // With two options the items carry 0 and 1 and this one carries 2, so a receiver recognises it
    // by an index equal to the number of options.
    add_item("Create New Note...", static_cast<std::uint32_t>(options.size()));
    // The menu is a popup and no child of the card, so the gtk_widget_show_all in rebuild_card
    // does not reach its items.
    gtk_widget_show_all(menu);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(button), "Options");
    add_class(button, "action-button");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    return button;
}

// The card stacks a row, an optional footer and an optional progress bar. In the row, picture and
// texts sit inside the pressable area while the button is its neighbour, so clicking the button
// does not also count as a press on the card.
GtkWidget* compact_view(CardState& c) {
    const auto& n = c.notification;
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    add_class(card, "notification-card");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    pack(card, column, true);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 12);
    gtk_widget_set_margin_top(row, 9);
    gtk_widget_set_margin_bottom(row, 9);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    pack(column, row, true);

    GtkWidget* area = gtk_event_box_new();
    // Without a visible window the event box still receives presses but paints no background over
    // the card's styling.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(area), FALSE);
    pack(row, area, true);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(area), inner);
    // No pixbuf, as for Blank, means no image widget, and the texts move to the left edge.
    if (GdkPixbuf* pixbuf = card_image_pixbuf(n.icon)) pack(inner, image_of(pixbuf, 28));
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(texts, TRUE);
    pack(inner, texts, true);
    pack(texts, label(n.title, "notification-title", true));
    // Worked out afresh on each build, so a card that is collapsed again shows the current time
    // left at once instead of waiting for a tick.
    std::string message = card_message_text(n, message_time_left(n, c.countdown, mono_now(), unix_now()));
    // A blank message gets no label. message_label then stays null and the tick skips it, even if
    // a later text would not be blank.
    if (!qtext::trim_white_space(message).empty()) {
        c.message_label = label(message, "notification-message", true);
        pack(texts, c.message_label);
    }

    GtkWidget* options = nullptr;
    // An empty list of options counts as none and gives the primary button.
    if (n.options && !n.options->empty()) {
        options = options_button(c);
        pack(row, options);
    } else {
        pack(row, primary_button(c, default_compact_action));
    }

    // `options` is still null when the primary button was built, which sends on_card_press on to
    // expanding or reporting. The connection frees the data.
    auto* press = new PressData{c.key, expandable(n), options};
    g_signal_connect_data(
        area, "button-press-event", G_CALLBACK(on_card_press), press,
        [](gpointer data, GClosure*) { delete static_cast<PressData*>(data); }, GConnectFlags(0));

    if (n.footer) {
        GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_margin_start(footer, 12);
        gtk_widget_set_margin_end(footer, 12);
        gtk_widget_set_margin_bottom(footer, 5);
        add_class(footer, "notification-footer");
        GtkWidget* left = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
        pack(footer, left, true);
        if (GdkPixbuf* pixbuf = card_image_pixbuf(n.footer->icon)) pack(left, image_of(scaled_to(pixbuf, 14), 14));
        pack(left, label(n.footer->text, "notification-footer-label", true), true);
        GtkWidget* button = gtk_button_new_with_label(n.footer->button_label.c_str());
        add_class(button, "footer-action-button");
        connect_key(button, "clicked", G_CALLBACK(on_footer_clicked), c.key);
        pack(footer, button);
        pack(column, footer);
    }

    // Needs c.countdown to be set already: the first fraction is drawn here, so a rebuilt card
    // does not flash an empty or full bar before the next tick.
    if (effective_timeout(n)) {
        c.progress_bar = gtk_progress_bar_new();
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c.progress_bar), countdown_fraction(c.countdown, mono_now()));
        gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(c.progress_bar), FALSE);
        pack(card, c.progress_bar);
    }
    return card;
}

GtkWidget* detail_row(const char* caption, const std::string& value) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    pack(box, label(caption, "notification-footer-label", false));
    GtkWidget* v = label(value, nullptr, false);
    gtk_label_set_line_wrap(GTK_LABEL(v), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(v), PANGO_WRAP_WORD_CHAR); // an address has no blanks
    // label() was called without ellipsis and so left the natural width in force; a long wrapped
    // value needs this too.
    fit_to_card(v);
    pack(box, v);
    return box;
}

// Has no message line and no progress bar, so those pointers stay null and the tick only renews
// the "Begins in" line. The countdown is paused by toggle_card_expanded while this view is up.
GtkWidget* expanded_view(CardState& c) {
    const auto& n = c.notification;
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    add_class(card, "notification-card");
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(content, 16);
    gtk_widget_set_margin_end(content, 16);
    gtk_widget_set_margin_top(content, 14);
    gtk_widget_set_margin_bottom(content, 14);
    pack(card, content, true);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // An invite without a subject falls back to the card's own title.
    std::string title = n.invite && !n.invite->what.empty() ? n.invite->what : n.title;
    GtkWidget* title_label = label(title, "notification-title", true);
    gtk_widget_set_hexpand(title_label, TRUE);
    pack(header, title_label, true);
    GtkWidget* less = gtk_button_new_with_label("Show less");
    connect_key(less, "clicked", G_CALLBACK(on_show_less_clicked), c.key);
    pack(header, less);
    pack(content, header);

    if (n.participants && !n.participants->empty()) {
        GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        for (const auto& p : *n.participants) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            // The name is followed by the address in brackets; without a name the address stands
            // alone.
            GtkWidget* name = label(p.name ? *p.name + " (" + p.email + ")" : p.email, nullptr, true);
            gtk_widget_set_hexpand(name, TRUE);
            pack(row, name, true);
            const char* mark = "\u2713";
            const char* style = "status-accepted";
            if (p.status == ParticipantStatus::maybe) mark = "?", style = "status-maybe";
            if (p.status == ParticipantStatus::declined) mark = "\u2717", style = "status-declined";
            pack(row, label(mark, style, false));
            pack(list, row);
        }
        pack(content, list);
    }
    if (n.invite) {
        pack(content, detail_row("What:", n.invite->what));
        if (n.invite->time_zone) pack(content, detail_row("Invitee Time Zone:", *n.invite->time_zone));
        if (n.invite->location) pack(content, detail_row("Where:", *n.invite->location));
    }
    // The Options menu belongs to the compact view alone; here the primary button is built
    // whatever options the card has, with a fallback caption of its own.
    pack(content, primary_button(c, default_expanded_action));
    if (n.starts_at) {
        c.begins_label = label(begins_text(*n.starts_at, unix_now()), "notification-message", false);
        pack(content, c.begins_label);
    }
    return card;
}

} // namespace

int window_height(const CardState& c) {
    // Expanded is tested first because that view draws no footer. Stacking uses the same figure,
    // so it must match the view rebuild_card picks.
    if (c.expanded) return card_height_expanded;
    return c.notification.footer ? card_height_footer : card_height_compact;
}

bool expandable(const CardNotification& n) {
    // Kind 1 rules out expanding even when there are participants or an invite.
    if (n.context && n.context->kind == 1) return false;
    // An empty list of participants does not count, but an invite does, even with empty fields.
    return (n.participants && !n.participants->empty()) || n.invite.has_value();
}

// The handler must take the user data as its last argument and read it with key_of. The heap copy
// of the key lives exactly as long as the connection, which ends with the widget at the latest.
void connect_key(gpointer instance, const char* signal, GCallback handler, const std::string& key) {
    g_signal_connect_data(
        instance, signal, handler, new std::string(key),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

// Window, key, notification and countdown must be filled in before the call. The children come as
// a separate list, so destroying them does not disturb the walk.
void rebuild_card(CardState& c) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(c.window));
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    // The old widgets are gone, and a view sets only the pointers it has. Without this reset the
    // tick would write to a destroyed label after a switch of view.
    c.message_label = c.begins_label = c.progress_bar = c.close_button = nullptr;

    gtk_window_resize(GTK_WINDOW(c.window), card_width, window_height(c));
    GtkWidget* overlay = gtk_overlay_new();
    // A window that is not resizable takes the size its content asks for, whatever a resize
    // said before it was mapped: the card's size is asked for by its content.
    gtk_widget_set_size_request(overlay, card_width, window_height(c));
    gtk_container_add(GTK_CONTAINER(overlay), c.expanded ? expanded_view(c) : compact_view(c));

    c.close_button = gtk_button_new_with_label("\u00d7");
    add_class(c.close_button, "close-button");
    gtk_widget_set_halign(c.close_button, GTK_ALIGN_START);
    gtk_widget_set_valign(c.close_button, GTK_ALIGN_START);
    gtk_widget_set_margin_start(c.close_button, 6);
    gtk_widget_set_margin_top(c.close_button, 6);
    connect_key(c.close_button, "clicked", G_CALLBACK(on_close_clicked), c.key);
    // As an overlay the button floats over the top left corner and takes no room from the view.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), c.close_button);

    // Hovering is followed on the card's own window (connected once, when it is made): the
    // buttons and the card area have input windows of their own, which an event box without
    // a window never sees the pointer pass into, while for the toplevel they are inferiors.
    gtk_container_add(GTK_CONTAINER(c.window), overlay);
    gtk_widget_show_all(c.window);
    // Has to come after gtk_widget_show_all, which would leave the button visible. Using c.hovered
    // keeps it in view when the card is rebuilt under the pointer.
    gtk_widget_set_visible(c.close_button, c.hovered);
}

} // namespace qcard::detail
