#include "notification/gtk/card_windows.h"

#include <memory>

#include "log/log.h"
#include "notification/gtk/card_icons.h"
#include "notification/callbacks.h"
#include "notification/component.h"
#include "notification/countdown.h"
#include "runtime/callback.h"
#include "runtime/clock.h"
#include "text/white_space.h"

namespace qcard {

namespace {

constexpr std::string_view window_log_target = "notification::window";
constexpr int max_open_cards = 5;
constexpr int right_margin = 384; // card width plus 24 free pixels
constexpr int top_margin = 15;
constexpr guint tick_ms = 50;
constexpr guint linger_ms = 200;

struct CardState {
    CardNotification notification;
    std::string key;
    Countdown countdown;
    GtkWidget* window = nullptr; // held reference
    GtkWidget* message_label = nullptr;
    GtkWidget* begins_label = nullptr;
    GtkWidget* progress_bar = nullptr;
    GtkWidget* close_button = nullptr;
    guint tick_source = 0;
    bool hovered = false;
    bool expanded = false;

    ~CardState() {
        if (window) g_object_unref(window);
    }
};

using Registry = std::vector<std::unique_ptr<CardState>>;

Registry& open_cards() {
    static auto* cards = new Registry; // belongs to the main thread; lives to the end
    return *cards;
}

void require_main_thread() {
    if (!g_main_context_is_owner(g_main_context_default()))
        qlog::panic("card windows used off the GTK main thread");
}

Registry::iterator find_key(const std::string& key) {
    auto& cards = open_cards();
    return std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->key == key; });
}

CardState* find(const std::string& key) {
    auto it = find_key(key);
    return it == open_cards().end() ? nullptr : it->get();
}

qrt::Instant mono_now() { return qrt::steady().now(); }
std::int64_t unix_now() { return g_get_real_time() / G_USEC_PER_SEC; }

int window_height(const CardState& c) {
    if (c.expanded) return card_height_expanded;
    return c.notification.footer ? card_height_footer : card_height_compact;
}
std::uint32_t slot_height(const CardState& c) { return static_cast<std::uint32_t>(window_height(c) + 10); }

bool expandable(const CardNotification& n) {
    if (n.context && n.context->kind == 1) return false;
    return (n.participants && !n.participants->empty()) || n.invite.has_value();
}

// Signal data: the card key, freed with the connection.
void connect_key(gpointer instance, const char* signal, GCallback handler, const std::string& key) {
    g_signal_connect_data(
        instance, signal, handler, new std::string(key),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}
const std::string& key_of(gpointer data) { return *static_cast<std::string*>(data); }

void restack_cards();
void rebuild_card(CardState& c);

void remove_tick(CardState& c) {
    guint source = std::exchange(c.tick_source, 0);
    if (source != 0 && !g_source_remove(source)) qlog::panic("card tick source was already gone");
}

void close_window_later(GtkWidget* window) {
    gtk_widget_set_sensitive(window, FALSE);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, linger_ms,
        [](gpointer data) -> gboolean {
            gtk_window_close(GTK_WINDOW(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window), g_object_unref);
}

// Closes the card at `it`; `window_alive` is false when its window is being destroyed
// from outside, so only the bookkeeping is left to do.
void close_at(Registry::iterator it, CloseReason reason, bool window_alive) {
    std::unique_ptr<CardState> state = std::move(*it);
    open_cards().erase(it);
    remove_tick(*state);
    if (reason == CloseReason::ByUser) fire_on_closed(state->key);
    if (reason == CloseReason::TimedOut) fire_on_timed_out(state->key);
    if (window_alive) close_window_later(state->window);
    restack_cards();
}

// ---- stacking

void restack_cards() {
    std::uint32_t offset = 0;
    std::vector<std::pair<GtkWidget*, std::pair<int, int>>> moves;
    for (const auto& c : open_cards()) {
        if (auto pos = card_position(offset)) {
            moves.emplace_back(c->window, *pos);
            offset += slot_height(*c);
        }
    }
    for (auto& [window, pos] : moves) gtk_window_move(GTK_WINDOW(window), pos.first, pos.second);
}

// ---- widget signals

void on_primary_clicked(GtkButton*, gpointer data) {
    qrt::guarded("notification::action", [&] {
        std::string key = key_of(data);
        fire_on_action(key);
        close_card(key, CloseReason::Answered);
    });
}

void on_close_clicked(GtkButton*, gpointer data) {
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
    std::uint32_t index;
};

void on_option_activate(GtkMenuItem*, gpointer data) {
    qrt::guarded("notification::option", [&] {
        auto option = *static_cast<OptionData*>(data);
        fire_on_option(option.key, option.index);
        close_card(option.key, CloseReason::Answered);
    });
}

void toggle_card_expanded(const std::string& key) {
    CardState* c = find(key);
    if (!c) return;
    if (!c->expanded && !expandable(c->notification)) return;
    c->expanded = !c->expanded;
    if (has_countdown(c->countdown)) {
        if (c->expanded) pause_countdown(c->countdown, mono_now());
        else if (!c->hovered) resume_countdown(c->countdown, mono_now());
    }
    rebuild_card(*c);
    restack_cards();
}

void on_show_less_clicked(GtkButton*, gpointer data) {
    qrt::guarded("notification::show_less", [&] { toggle_card_expanded(std::string(key_of(data))); });
}

void set_card_hovered(const std::string& key, bool hovered) {
    CardState* c = find(key);
    if (!c || c->hovered == hovered) return;
    c->hovered = hovered;
    if (c->close_button) gtk_widget_set_visible(c->close_button, hovered);
    if (!c->expanded && has_countdown(c->countdown)) {
        if (hovered) pause_countdown(c->countdown, mono_now());
        else resume_countdown(c->countdown, mono_now());
    }
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    qrt::guarded("notification::hover",
                 [&] { set_card_hovered(std::string(key_of(data)), event->type == GDK_ENTER_NOTIFY); });
    return FALSE;
}

struct PressData {
    std::string key;
    bool expandable;
    GtkWidget* options_button; // in the same view as the pressed area, gone with it
};

gboolean on_card_press(GtkWidget*, GdkEventButton*, gpointer data) {
    qrt::guarded("notification::press", [&] {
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
    if (ellipsize) {
        gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
        fit_to_card(l);
    }
    if (style_class) gtk_style_context_add_class(gtk_widget_get_style_context(l), style_class);
    return l;
}

void add_class(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

void pack(GtkWidget* box, GtkWidget* child, bool fill = false) {
    gtk_box_pack_start(GTK_BOX(box), child, fill, fill, 0);
}

GtkWidget* image_of(GdkPixbuf* pixbuf, int size) {
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    gtk_image_set_pixel_size(GTK_IMAGE(image), size);
    g_object_unref(pixbuf);
    return image;
}

// A pixel size does not shrink a pixbuf: images come at 28 px, the footer shows 14.
GdkPixbuf* scaled_to(GdkPixbuf* pixbuf, int size) {
    if (gdk_pixbuf_get_width(pixbuf) <= size && gdk_pixbuf_get_height(pixbuf) <= size) return pixbuf;
    GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    if (!small) return pixbuf;
    g_object_unref(pixbuf);
    return small;
}

GtkWidget* primary_button(CardState& c, std::string_view fallback) {
    const auto& n = c.notification;
    std::string caption = n.action_label ? *n.action_label : std::string(fallback);
    GtkWidget* button = gtk_button_new_with_label(caption.c_str());
    add_class(button, "action-button");
    if (n.destructive) add_class(button, "destructive-action-button");
    connect_key(button, "clicked", G_CALLBACK(on_primary_clicked), c.key);
    return button;
}

GtkWidget* options_button(CardState& c) {
    const auto& options = *c.notification.options;
    GtkWidget* menu = gtk_menu_new();
    auto add_item = [&](const std::string& caption, std::uint32_t index) {
        GtkWidget* item = gtk_menu_item_new_with_label(caption.c_str());
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_option_activate), new OptionData{c.key, index},
            [](gpointer data, GClosure*) { delete static_cast<OptionData*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    for (std::uint32_t i = 0; i < options.size(); ++i) add_item(options[i], i);
    add_item("Create New Note...", static_cast<std::uint32_t>(options.size()));
    gtk_widget_show_all(menu);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(button), "Options");
    add_class(button, "action-button");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    return button;
}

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
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(area), FALSE);
    pack(row, area, true);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(area), inner);
    if (GdkPixbuf* pixbuf = card_image_pixbuf(n.icon)) pack(inner, image_of(pixbuf, 28));
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(texts, TRUE);
    pack(inner, texts, true);
    pack(texts, label(n.title, "notification-title", true));
    std::string message = card_message_text(n, message_time_left(n, c.countdown, mono_now(), unix_now()));
    if (!qtext::trim_white_space(message).empty()) {
        c.message_label = label(message, "notification-message", true);
        pack(texts, c.message_label);
    }

    GtkWidget* options = nullptr;
    if (n.options && !n.options->empty()) {
        options = options_button(c);
        pack(row, options);
    } else {
        pack(row, primary_button(c, default_compact_action));
    }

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
    fit_to_card(v);
    pack(box, v);
    return box;
}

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
    pack(content, primary_button(c, default_expanded_action));
    if (n.starts_at) {
        c.begins_label = label(begins_text(*n.starts_at, unix_now()), "notification-message", false);
        pack(content, c.begins_label);
    }
    return card;
}

void rebuild_card(CardState& c) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(c.window));
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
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
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), c.close_button);

    // Hovering is followed on the card's own window (connected once, when it is made): the
    // buttons and the card area have input windows of their own, which an event box without
    // a window never sees the pointer pass into, while for the toplevel they are inferiors.
    gtk_container_add(GTK_CONTAINER(c.window), overlay);
    gtk_widget_show_all(c.window);
    gtk_widget_set_visible(c.close_button, c.hovered);
}

gboolean update_countdown(gpointer data) {
    qrt::guarded("notification::tick", [&] {
        const std::string& key = key_of(data);
        CardState* c = find(key);
        if (!c) return;
        auto now = mono_now();
        if (countdown_ran_out(c->countdown, now)) {
            close_card(key, CloseReason::TimedOut);
            return;
        }
        auto unix = unix_now();
        if (c->notification.starts_at && start_long_past(*c->notification.starts_at, unix)) {
            close_card(key, CloseReason::TimedOut);
            return;
        }
        if (c->progress_bar && has_countdown(c->countdown))
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c->progress_bar), countdown_fraction(c->countdown, now));
        if (c->message_label) {
            auto text = card_message_text(c->notification, message_time_left(c->notification, c->countdown, now, unix));
            gtk_label_set_text(GTK_LABEL(c->message_label), text.c_str());
        }
        if (c->begins_label && c->notification.starts_at)
            gtk_label_set_text(GTK_LABEL(c->begins_label), begins_text(*c->notification.starts_at, unix).c_str());
    });
    return G_SOURCE_CONTINUE;
}

// The window manager (or anyone) asked the card to close: the user closed it.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    auto& cards = open_cards();
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->window == window; });
    if (it == cards.end()) return FALSE; // a closed card's own close: let it go
    qrt::guarded("notification::delete", [&] { close_at(it, CloseReason::ByUser, true); });
    return TRUE;
}

// A card window destroyed from outside (its X window went away) counts as closed by the user.
void on_destroy(GtkWidget* window, gpointer) {
    auto& cards = open_cards();
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->window == window; });
    if (it == cards.end()) return;
    qrt::guarded("notification::destroyed", [&] { close_at(it, CloseReason::ByUser, false); });
}

GtkWidget* new_card_window(const CardNotification& n, const std::string& key) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (GdkScreen* screen = gdk_screen_get_default())
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_stick(w);
    gtk_window_set_default_size(w, card_width, n.footer ? card_height_footer : card_height_compact);
    add_class(window, card_window_class);
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if (dark) add_class(window, "dark");
    gtk_widget_add_events(window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    connect_key(window, "enter-notify-event", G_CALLBACK(on_crossing), key);
    connect_key(window, "leave-notify-event", G_CALLBACK(on_crossing), key);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    return window;
}

} // namespace

std::optional<std::pair<int, int>> card_position(std::uint32_t offset) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return std::pair{area.x + area.width - right_margin, area.y + static_cast<int>(offset) + top_margin};
}

void close_card(const std::string& key, CloseReason reason) {
    require_main_thread();
    auto it = find_key(key);
    if (it == open_cards().end()) return;
    close_at(it, reason, true);
}

void close_all_cards() {
    require_main_thread();
    std::vector<std::string> keys = open_card_keys();
    for (const auto& key : keys) close_card(key, CloseReason::Dismissed);
}

void create_notification_window(CardNotification n) {
    require_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) {
        qlog::error(window_log_target, "failed_to_initialize_gtk_notifications", {{"error", "gtk_init_check failed"}});
        return;
    }
    install_card_stylesheet();
    std::string key = card_key(n);
    auto& cards = open_cards();
    if (auto it = find_key(key); it != cards.end()) {
        // Replaced by the new card with the same key: silently.
        std::unique_ptr<CardState> old = std::move(*it);
        cards.erase(it);
        remove_tick(*old);
        close_window_later(old->window);
    }
    while (cards.size() >= max_open_cards) close_card(cards.front()->key, CloseReason::Dismissed);

    auto state = std::make_unique<CardState>();
    state->window = GTK_WIDGET(g_object_ref(new_card_window(n, key)));
    state->countdown = make_countdown(n, mono_now());
    state->key = key;
    state->notification = std::move(n);
    std::uint32_t offset = 0;
    for (const auto& c : cards) offset += slot_height(*c);
    if (auto pos = card_position(offset)) gtk_window_move(GTK_WINDOW(state->window), pos->first, pos->second);
    rebuild_card(*state);
    if (state->countdown.remaining || state->notification.starts_at) {
        state->tick_source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, tick_ms, update_countdown, new std::string(key),
            [](gpointer data) { delete static_cast<std::string*>(data); });
    }
    cards.push_back(std::move(state));
    restack_cards();
}

std::vector<std::string> open_card_keys() {
    std::vector<std::string> keys;
    for (const auto& c : open_cards()) keys.push_back(c->key);
    return keys;
}

GtkWindow* open_card_window(const std::string& key) {
    CardState* c = find(key);
    return c ? GTK_WINDOW(c->window) : nullptr;
}

void install_gtk_card_windows() {
    install_card_windows({[](CardNotification n) { create_notification_window(std::move(n)); },
                          [] { close_all_cards(); }});
}

} // namespace qcard
