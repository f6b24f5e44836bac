// Card images and the card stylesheet. GTK main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "notification/card.h"

namespace qcard {

// Pixbufs are returned with a reference the caller owns (nullptr for none).
GdkPixbuf* card_image_pixbuf(const std::optional<CardImage>& image);
GdkPixbuf* image_source_pixbuf(const ImageSource& source);
GdkPixbuf* default_app_icon();
GdkPixbuf* choose_notification_icon(const std::string& name);
std::string symbol_icon_name(std::string_view symbol);
GdkPixbuf* load_image_file(const std::string& path);

// Adds the program's own icon (square RGBA pixels, rows from the top) to the default icon
// theme under its first own-icon name, so default_app_icon finds it without an installed theme.
void add_program_icon(const std::uint8_t* rgba, int size);

// The stylesheet text, and its one installation for the default screen.
std::string_view card_stylesheet();
void install_card_stylesheet();
// The style class every card window carries; the stylesheet's window rules are narrowed to it.
inline constexpr const char* card_window_class = "quelto-card-window";

} // namespace qcard
