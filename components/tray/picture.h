// PNG pictures for the tray: decoding to RGBA, recolouring, encoding. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tray_icon/item.h"

namespace tray_icon {

// Decodes a PNG to 8-bit RGBA, or gives the decoder's error.
qrt::Expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes);
// Sets every pixel's red, green and blue, keeping its alpha.
void recolour(RgbaImage& image, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// A PNG of the image, or the encoder's error.
qrt::Expected<std::string, std::string> encode_png(const RgbaImage& image);

} // namespace tray_icon
