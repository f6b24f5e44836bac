// The GTK card windows: one small undecorated window per open card, stacked at the top right
// of the primary monitor's work area, oldest on top, at most five. Everything here runs on
// the GTK main thread; a card component (notification/component.h) queues the work there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "notification/card.h"
#include "notification/component.h"

namespace qcard {

// These windows, for a card component to be made with. Any thread.
CardWindows gtk_card_windows();

enum class CloseReason : std::uint8_t { ByUser = 0, TimedOut = 1, Answered = 2, Dismissed = 3 };

void create_notification_window(CardNotification n);
void close_card(const std::string& key, CloseReason reason);
void close_all_cards();
std::optional<std::pair<int, int>> card_position(std::uint32_t offset);

// What is open, in stacking order (main thread).
std::vector<std::string> open_card_keys();
GtkWindow* open_card_window(const std::string& key);

inline constexpr int card_width = 360;
inline constexpr int card_height_compact = 64;
inline constexpr int card_height_footer = 92;
inline constexpr int card_height_expanded = 380;

} // namespace qcard
