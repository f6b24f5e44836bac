/*
 * Finds the pictures for cards and feeds the built-in stylesheet to GTK. Icon names go through
 * choose_notification_icon to the default icon theme and paths go through load_image_file.
 * card_image_pixbuf picks the route by the kind of image and, except for Blank, falls back to the
 * program's own icon. add_program_icon has to run before a lookup that is meant to find the icon
 * it registers.
 */
#include "notification/gtk/card_icons.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

// The stylesheet card.css, placed in read-only data at build time.
extern "C" {
extern const std::uint8_t quelto_card_css_begin[], quelto_card_css_end[];
}

namespace qcard {

namespace {

constexpr int icon_size = 28;
// Tried in this order, the first hit wins. The first entry is also the name add_program_icon
// registers, so a built-in icon is found before the later names are tried.
constexpr const char* own_icon_names[] = {"quelto-desktop", "app.quelto.desktop", "com.talsemir.dev",
                                          "dovrane", "talsemir", "application-x-executable"};
constexpr const char* calendar_names[] = {"x-office-calendar", "office-calendar", "calendar"};

// A failed lookup is an ordinary result here: the error is freed and nullptr lets the caller try
// its next name.
GdkPixbuf* load_icon(GtkIconTheme* theme, const std::string& name) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(theme, name.c_str(), icon_size, GTK_ICON_LOOKUP_FORCE_SIZE, &error);
    if (error) {
        g_error_free(error);
        if (pixbuf) g_object_unref(pixbuf);
        return nullptr;
    }
    return pixbuf;
}

} // namespace

// Exact, case-sensitive matches; any other symbol gets the general icon, so "phone.fill" gives
// "phone" and "sparkles" gives "dialog-information".
std::string symbol_icon_name(std::string_view symbol) {
    if (symbol == "phone" || symbol == "phone.fill") return "phone";
    if (symbol == "video" || symbol == "video.fill") return "camera-web";
    if (symbol == "calendar") return "x-office-calendar";
    return "dialog-information";
}

GdkPixbuf* choose_notification_icon(const std::string& name) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return nullptr;
    if (GdkPixbuf* pixbuf = load_icon(theme, name)) return pixbuf;
    // An application id such as a reverse-domain name finds the icon of its last part.
    auto dot = name.rfind('.');
    // "org.example.Viewer" is looked up again as "viewer". A name without a dot is retried whole,
    // with its ASCII capitals lowered.
    std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : last)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return load_icon(theme, last);
}

GdkPixbuf* default_app_icon() {
    for (const char* name : own_icon_names)
        if (GdkPixbuf* pixbuf = choose_notification_icon(name)) return pixbuf;
    return nullptr;
}

GdkPixbuf* load_image_file(const std::string& path) {
    std::string full = path;
    // With HOME set to /home/u, "~/a.png" becomes "/home/u/a.png". Without a valid UTF-8 HOME the
    // path keeps its tilde and is tried literally.
    if (path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && g_utf8_validate(home, -1, nullptr)) full = std::string(home) + "/" + path.substr(2);
    }
    // c_str() would end at an embedded NUL and open a different, shorter path.
    if (full.find('\0') != std::string::npos) return nullptr;
    GError* error = nullptr;
    // The image is fitted into the square with its proportions kept: a 56x28 file arrives as
    // 28x14.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(full.c_str(), icon_size, icon_size, TRUE, &error);
    if (error) {
        g_error_free(error);
        if (pixbuf) g_object_unref(pixbuf);
        return nullptr;
    }
    return pixbuf;
}

// No fallback to the own icon for a source that isn't found: badged needs the nullptr to tell that
// there is no badge to draw.
GdkPixbuf* image_source_pixbuf(const ImageSource& source) {
    struct Visit {
        GdkPixbuf* operator()(const OwnIcon&) const { return default_app_icon(); }
        GdkPixbuf* operator()(const CalendarIcon&) const {
            for (const char* name : calendar_names)
                if (GdkPixbuf* pixbuf = choose_notification_icon(name)) return pixbuf;
            return nullptr;
        }
        GdkPixbuf* operator()(const SymbolName& s) const { return choose_notification_icon(symbol_icon_name(s.name)); }
        GdkPixbuf* operator()(const ThemeIcon& t) const { return choose_notification_icon(t.name); }
        GdkPixbuf* operator()(const ImageFile& f) const { return load_image_file(f.path); }
    };
    return std::visit(Visit{}, source);
}

namespace {

GdkPixbuf* or_own_icon(GdkPixbuf* pixbuf) { return pixbuf ? pixbuf : default_app_icon(); }

// Degrades step by step: without a badge, or when copying or scaling fails, the main image is
// returned unbadged. Each exit releases whatever it does not return.
GdkPixbuf* badged(const Badged& b) {
    GdkPixbuf* base = or_own_icon(image_source_pixbuf(b.main));
    if (!base) return nullptr;
    GdkPixbuf* badge = image_source_pixbuf(b.badge);
    if (!badge) return base;
    // A pixbuf from the icon theme may be shared with GTK's cache and must not be modified, so the
    // badge is drawn on a copy.
    GdkPixbuf* copy = gdk_pixbuf_copy(base);
    if (!copy) {
        g_object_unref(badge);
        return base;
    }
    g_object_unref(base);
    int width = gdk_pixbuf_get_width(copy), height = gdk_pixbuf_get_height(copy);
    // The badge is sized from the width alone: 28 * 0.54 = 15.12, rounded to 15.
    double scaled = std::round(std::max(width, 1) * 0.54);
    int s = static_cast<int>(std::clamp(scaled, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
    GdkPixbuf* small = s > 0 ? gdk_pixbuf_scale_simple(badge, s, s, GDK_INTERP_BILINEAR) : nullptr;
    g_object_unref(badge);
    if (!small) return copy;
    // Lower right corner: on a 28x28 image a badge of 15 starts at 13, 13. On a 28x14 image y is
    // held at 0 and h is cut to 14, keeping the composite inside the copy.
    int x = std::max(width - s, 0), y = std::max(height - s, 0);
    int w = std::min(s, width - x), h = std::min(s, height - y);
    gdk_pixbuf_composite(small, copy, x, y, w, h, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
    g_object_unref(small);
    return copy;
}

} // namespace

// An absent image and Blank differ: the first shows the own icon, the second shows no picture.
GdkPixbuf* card_image_pixbuf(const std::optional<CardImage>& image) {
    if (!image) return default_app_icon();
    struct Visit {
        GdkPixbuf* operator()(const Badged& b) const { return badged(b); }
        GdkPixbuf* operator()(const Blank&) const { return nullptr; }
        GdkPixbuf* operator()(const ThemeIcon& t) const { return or_own_icon(choose_notification_icon(t.name)); }
        GdkPixbuf* operator()(const SymbolName& s) const {
            return or_own_icon(choose_notification_icon(symbol_icon_name(s.name)));
        }
        GdkPixbuf* operator()(const ImageFile& f) const { return or_own_icon(load_image_file(f.path)); }
    };
    return std::visit(Visit{}, *image);
}

void add_program_icon(const std::uint8_t* rgba, int size) {
    // The pixbuf points at rgba without copying it and has no destroy function, so the bytes must
    // stay in place as long as the theme holds the icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // A built-in icon of the theme: found by name at any size, scaled by the theme.
    gtk_icon_theme_add_builtin_icon(own_icon_names[0], size, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
}

std::string_view card_stylesheet() {
    // The length comes from the two symbols; the text need not end in a NUL, so use it with its
    // size.
    return {reinterpret_cast<const char*>(quelto_card_css_begin),
            static_cast<std::size_t>(quelto_card_css_end - quelto_card_css_begin)};
}

void install_card_stylesheet() {
    static std::once_flag once;
    // The flag is spent even if there is no default screen yet, so GTK must be initialised before
    // the first call, as create_notification_window does.
    std::call_once(once, [] {
        GtkCssProvider* provider = gtk_css_provider_new();
        auto text = card_stylesheet();
        gtk_css_provider_load_from_data(provider, text.data(), static_cast<gssize>(text.size()), nullptr);
        if (GdkScreen* screen = gdk_screen_get_default())
            gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The screen keeps its own reference to the provider.
        g_object_unref(provider);
    });
}

} // namespace qcard
