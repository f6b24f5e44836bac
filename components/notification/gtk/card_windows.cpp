/*
 * Keeps the open cards in one list, oldest first, and takes each from creation to closing.
 * create_notification_window makes the window, lets rebuild_card fill it, starts a tick if
 * something on the card changes with time, and appends it. The tick, the window signals and
 * close_card all end in close_at, which removes the card from the list before anything else
 * happens; a card replaced under its own key leaves without it. Screen positions follow from list
 * order and are recomputed after each change. The list has no lock and belongs to the GTK main
 * thread.
 */
#include "notification/gtk/card_windows.h"

#include <memory>

#include "log/log.h"
#include "notification/gtk/card_icons.h"
#include "notification/gtk/detail/card_view.h"
#include "notification/callbacks.h"
#include "notification/component.h"
#include "notification/countdown.h"
#include "runtime/callback.h"
#include "runtime/main_loop.h"

namespace qcard {

namespace {

using detail::CardState;
using detail::connect_key;
using detail::key_of;
using detail::mono_now;
using detail::rebuild_card;
using detail::unix_now;
using detail::window_height;

constexpr std::string_view window_log_target = "notification::window";
constexpr int max_open_cards = 5;
constexpr int right_margin = 384; // card width plus 24 free pixels
constexpr int top_margin = 15;
constexpr guint tick_ms = 50;
// Time between a card leaving the list and its window being closed.
constexpr guint linger_ms = 200;

using Registry = std::vector<std::unique_ptr<CardState>>;

Registry& open_cards() {
    static auto* cards = new Registry; // belongs to the main thread; lives to the end
    return *cards;
}

void require_main_thread() {
    if (!qrt::is_main_thread())
        qlog::panic("card windows used off the GTK main thread");
}

Registry::iterator find_key(const std::string& key) {
    auto& cards = open_cards();
    return std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->key == key; });
}

// The pointer survives growth of the list, since the cards are held by unique_ptr, but not the
// closing of the card: look the key up again after anything that may close it.
CardState* find(const std::string& key) {
    auto it = find_key(key);
    return it == open_cards().end() ? nullptr : it->get();
}

// Card height plus a gap of 10 pixels to the next card.
std::uint32_t slot_height(const CardState& c) { return static_cast<std::uint32_t>(window_height(c) + 10); }

void restack_cards();

void remove_tick(CardState& c) {
    // Cleared before the removal, so a second call does nothing; 0 also stands for a card that
    // never had a tick.
    guint source = std::exchange(c.tick_source, 0);
    if (source != 0 && !g_source_remove(source)) qlog::panic("card tick source was already gone");
}

void close_window_later(GtkWidget* window) {
    // The window stays up for a moment, but its buttons no longer react.
    gtk_widget_set_sensitive(window, FALSE);
    // The held reference keeps the widget's memory valid until the delayed call, even if the
    // window is destroyed meanwhile.
    std::shared_ptr<GtkWidget> held(GTK_WIDGET(g_object_ref(window)), [](GtkWidget* w) { g_object_unref(w); });
    qrt::post_after(std::chrono::milliseconds(linger_ms), [held] { gtk_window_close(GTK_WINDOW(held.get())); });
}

// Closes the card at `it`; `window_alive` is false when its window is being destroyed
// from outside, so only the bookkeeping is left to do.
void close_at(Registry::iterator it, CloseReason reason, bool window_alive) {
    // Taken out of the list before the callbacks run: they may open or close cards, which would
    // invalidate `it`, and a second close of this key now finds nothing.
    std::unique_ptr<CardState> state = std::move(*it);
    open_cards().erase(it);
    remove_tick(*state);
    // Answered and Dismissed fire nothing here; the click handlers have already reported an
    // answer.
    if (reason == CloseReason::ByUser) fire_on_closed(state->key);
    if (reason == CloseReason::TimedOut) fire_on_timed_out(state->key);
    if (window_alive) close_window_later(state->window);
    restack_cards();
}

// ---- stacking

void restack_cards() {
    // Each card starts where the slots before it end: heights of 80 and 120 put three cards at
    // offsets 0, 90 and 220.
    std::uint32_t offset = 0;
    std::vector<std::pair<GtkWidget*, std::pair<int, int>>> moves;
    for (const auto& c : open_cards()) {
        if (auto pos = card_position(offset)) {
            moves.emplace_back(c->window, *pos);
            offset += slot_height(*c);
        }
    }
    // Moved only after the walk, so nothing a move sets off can meet the list half read.
    for (auto& [window, pos] : moves) gtk_window_move(GTK_WINDOW(window), pos.first, pos.second);
}

// ---- window signals

void set_card_hovered(const std::string& key, bool hovered) {
    CardState* c = find(key);
    // A repeated enter or leave changes nothing, so the countdown is not paused or resumed twice.
    if (!c || c->hovered == hovered) return;
    c->hovered = hovered;
    if (c->close_button) gtk_widget_set_visible(c->close_button, hovered);
    // An expanded card is already paused by toggle_card_expanded, and the pointer leaving it must
    // not set it running.
    if (!c->expanded && has_countdown(c->countdown)) {
        if (hovered) pause_countdown(c->countdown, mono_now());
        else resume_countdown(c->countdown, mono_now());
    }
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    // The pointer only passed between the window and a child's input window; it is still on the
    // card.
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    qrt::guarded("notification::hover",
                 [&] { set_card_hovered(std::string(key_of(data)), event->type == GDK_ENTER_NOTIFY); });
    return FALSE;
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
        // Goes by the wall clock, so it closes the card even while hovering or expansion pauses
        // the countdown: a start at 1000 closes it from 1300 on.
        if (c->notification.starts_at && start_long_past(*c->notification.starts_at, unix)) {
            close_card(key, CloseReason::TimedOut);
            // The card is gone after the close, and `c` with it.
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
    // Also returned after the card has closed: close_at has then removed the source itself, and
    // GLib does not run it again.
    return G_SOURCE_CONTINUE;
}

// The window manager (or anyone) asked the card to close: the user closed it.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    auto& cards = open_cards();
    // Matched by window, not by key: a replaced card's lingering window shares its key with the
    // successor, which must not be closed in its place.
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->window == window; });
    if (it == cards.end()) return FALSE; // a closed card's own close: let it go
    qrt::guarded("notification::delete", [&] { close_at(it, CloseReason::ByUser, true); });
    // Keeps GTK from destroying the window now; close_window_later does it after the delay, and
    // that second delete-event finds no card and passes.
    return TRUE;
}

// A card window destroyed from outside (its X window went away) counts as closed by the user.
void on_destroy(GtkWidget* window, gpointer) {
    auto& cards = open_cards();
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c->window == window; });
    // The usual case: the card was closed earlier and this is its window finally going.
    if (it == cards.end()) return;
    qrt::guarded("notification::destroyed", [&] { close_at(it, CloseReason::ByUser, false); });
}

GtkWidget* new_card_window(const CardNotification& n, const std::string& key) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    // A card must not take the keyboard from the window the user is typing in.
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // The visual has to be chosen before the window is realized. Without an RGBA visual the window
    // keeps the default one and cannot be translucent.
    if (GdkScreen* screen = gdk_screen_get_default())
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_stick(w);
    gtk_window_set_default_size(w, card_width, n.footer ? card_height_footer : card_height_compact);
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    gtk_style_context_add_class(style, card_window_class);
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if (dark) gtk_style_context_add_class(style, "dark");
    gtk_widget_add_events(window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    connect_key(window, "enter-notify-event", G_CALLBACK(on_crossing), key);
    connect_key(window, "leave-notify-event", G_CALLBACK(on_crossing), key);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    return window;
}

} // namespace

// On a work area at 0, 30 that is 1920 wide, offset 90 gives x = 1920 - 384 = 1536 and y = 30 + 90
// + 15 = 135. Without a display or primary monitor there is no position, and callers leave the
// window where it is.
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
    // An unknown key is no error: a callback may already have closed the card.
    if (it == open_cards().end()) return;
    close_at(it, reason, true);
}

void close_all_cards() {
    require_main_thread();
    // A copy of the keys, because each close erases from the list.
    std::vector<std::string> keys = open_card_keys();
    for (const auto& key : keys) close_card(key, CloseReason::Dismissed);
}

void create_notification_window(CardNotification n) {
    require_main_thread();
    // Must precede the stylesheet, which needs the default screen. On failure the card is logged
    // and dropped, with no callback.
    if (!gtk_init_check(nullptr, nullptr)) {
        qlog::error(window_log_target, "failed_to_initialize_gtk_notifications", {{"error", "gtk_init_check failed"}});
        return;
    }
    install_card_stylesheet();
    std::string key = card_key(n);
    auto& cards = open_cards();
    // Handled before the limit below, so replacing one of five cards dismisses none of the others.
    if (auto it = find_key(key); it != cards.end()) {
        // Replaced by the new card with the same key: silently.
        std::unique_ptr<CardState> old = std::move(*it);
        cards.erase(it);
        remove_tick(*old);
        close_window_later(old->window);
    }
    while (cards.size() >= max_open_cards) close_card(cards.front()->key, CloseReason::Dismissed);

    // Window and countdown are made from `n` before it is moved into the state, and rebuild_card
    // comes last because it reads all of these.
    auto state = std::make_unique<CardState>();
    // An extra reference of the card's own keeps the pointer valid even if the window is destroyed
    // from outside.
    state->window = GTK_WIDGET(g_object_ref(new_card_window(n, key)));
    state->countdown = make_countdown(n, mono_now());
    state->key = key;
    state->notification = std::move(n);
    // Placed below the existing cards before rebuild_card shows it, so it need not jump there
    // afterwards.
    std::uint32_t offset = 0;
    for (const auto& c : cards) offset += slot_height(*c);
    if (auto pos = card_position(offset)) gtk_window_move(GTK_WINDOW(state->window), pos->first, pos->second);
    rebuild_card(*state);
    // A card with neither a countdown nor a start time has nothing to renew and gets no timer.
    if (state->countdown.remaining || state->notification.starts_at) {
        state->tick_source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, tick_ms, update_countdown, new std::string(key),
            [](gpointer data) { delete static_cast<std::string*>(data); });
    }
    cards.push_back(std::move(state));
    restack_cards();
}

void detail::toggle_card_expanded(const std::string& key) {
    CardState* c = find(key);
    if (!c) return;
    // Only expanding is conditional; an expanded card can always be collapsed.
    if (!c->expanded && !expandable(c->notification)) return;
    c->expanded = !c->expanded;
    // Expanding pauses the countdown. Collapsing resumes it only when the pointer is elsewhere, as
    // hovering holds the same pause until the pointer leaves.
    if (has_countdown(c->countdown)) {
        if (c->expanded) pause_countdown(c->countdown, mono_now());
        else if (!c->hovered) resume_countdown(c->countdown, mono_now());
    }
    rebuild_card(*c);
    // The height has changed, so the cards below have to move.
    restack_cards();
}

std::vector<std::string> open_card_keys() {
    std::vector<std::string> keys;
    for (const auto& c : open_cards()) keys.push_back(c->key);
    return keys;
}

GtkWindow* open_card_window(const std::string& key) {
    CardState* c = find(key);
    // Borrowed: no reference is added for the caller.
    return c ? GTK_WINDOW(c->window) : nullptr;
}

CardWindows gtk_card_windows() {
    return {[](CardNotification n) { create_notification_window(std::move(n)); }, [] { close_all_cards(); }};
}

} // namespace qcard
