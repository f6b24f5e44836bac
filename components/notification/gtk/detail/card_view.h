// What the card windows (card_windows.cpp: the registry and each card's life) and the card
// views (card_views.cpp: the widgets inside a card window and what pressing them means)
// share. GTK main thread only.
#pragma once

#include <cstdint>
#include <string>

#include <gtk/gtk.h>

#include "notification/card.h"
#include "notification/countdown.h"
#include "runtime/clock.h"

namespace qcard::detail {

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

inline qrt::Instant mono_now() { return qrt::steady().now(); }
inline std::int64_t unix_now() { return g_get_real_time() / G_USEC_PER_SEC; }

int window_height(const CardState& c);
bool expandable(const CardNotification& n);

// Signal data: the card key, freed with the connection.
void connect_key(gpointer instance, const char* signal, GCallback handler, const std::string& key);
inline const std::string& key_of(gpointer data) { return *static_cast<std::string*>(data); }

// Replaces what the card's window shows with its compact or expanded view.
void rebuild_card(CardState& c);
// Switches an open card between its compact and expanded views (card_windows.cpp).
void toggle_card_expanded(const std::string& key);

} // namespace qcard::detail
