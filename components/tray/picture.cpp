/*
 * Converts between PNG bytes and RgbaImage through GdkPixbuf. Decoding yields four packed bytes
 * per pixel even for a PNG without alpha; recolour steps through that layout and encode_png checks
 * it before borrowing the buffer. No state is shared between calls.
 */
#include "tray_icon/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace tray_icon {

namespace {

// Takes ownership of the error and frees it once its text is copied. The fallback serves when GLib
// set no error.
std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

} // namespace

qrt::Expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return qrt::unexpected(std::string("no PNG loader"));
    GError* error = nullptr;
    // A failed write has already filled the error, and GLib forbids setting one twice, so the
    // close then gets no place for its own.
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // Closing also reports a truncated image.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    if (!ok) {
        g_object_unref(loader);
        return qrt::unexpected(take_error(error, "the image does not decode"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
        g_object_unref(loader);
        return qrt::unexpected(std::string("the image does not decode"));
    }
    // Both branches yield a reference of our own, so the one unref below fits either case.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    RgbaImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    // Rows may be padded: 3 pixels need 12 bytes, but the stride can be larger. Copying row by row
    // drops the padding.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* data = gdk_pixbuf_read_pixels(rgba);
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    image.pixels.resize(row * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + row * static_cast<std::size_t>(y), data + static_cast<std::ptrdiff_t>(stride) * y, row);
    g_object_unref(rgba);
    g_object_unref(loader);
    return image;
}

void recolour(RgbaImage& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        image.pixels[i] = red;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = blue;
    }
}

qrt::Expected<std::string, std::string> encode_png(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return qrt::unexpected(std::string("the image has no pixels or a wrong size"));
    // Borrows the pixels without copying and has no destroy callback, so the image must outlive
    // the pixbuf, which is released before returning.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) return qrt::unexpected(take_error(error, "the image does not encode"));
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

} // namespace tray_icon
