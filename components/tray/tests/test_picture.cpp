/*
 * Checks the picture functions on a small image: it must survive encoding and decoding unchanged,
 * keep its alpha when recoloured, and damaged inputs must fail with a text. Each test starts from
 * sample().
 */
#include "tray_icon/picture.h"

#include <gtest/gtest.h>

using tray_icon::RgbaImage;

namespace {

RgbaImage sample() {
    RgbaImage image;
    image.width = 3;
    image.height = 2;
    for (int i = 0; i < 6; ++i) {
        // The six pixels run from (0, 255, 7, 0) to (200, 55, 7, 250), so a lost alpha or swapped
        // rows would show.
        auto v = static_cast<std::uint8_t>(i * 40);
        image.pixels.insert(image.pixels.end(), {v, static_cast<std::uint8_t>(255 - v), 7, static_cast<std::uint8_t>(i * 50)});
    }
    return image;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace

TEST(TrayPicture, EncodesAndDecodesEveryPixel) {
    auto png = tray_icon::encode_png(sample());
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->substr(1, 3), "PNG");
    auto back = tray_icon::decode_png(bytes_of(*png));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample());
}

TEST(TrayPicture, RecolourKeepsAlpha) {
    auto image = sample();
    tray_icon::recolour(image, 250, 198, 100);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        EXPECT_EQ(image.pixels[i], 250);
        EXPECT_EQ(image.pixels[i + 1], 198);
        EXPECT_EQ(image.pixels[i + 2], 100);
        EXPECT_EQ(image.pixels[i + 3], sample().pixels[i + 3]);
    }
}

TEST(TrayPicture, BrokenImagesDoNotDecode) {
    auto png = tray_icon::encode_png(sample());
    ASSERT_TRUE(png);
    // Half a PNG still starts like a valid one, so its failure must come from reading further or
    // from the close.
    const std::string cases[] = {"", "not a png at all", png->substr(0, png->size() / 2)};
    for (const auto& bytes : cases) {
        auto decoded = tray_icon::decode_png(bytes_of(bytes));
        EXPECT_FALSE(decoded) << bytes.size() << " bytes";
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
    RgbaImage empty;
    EXPECT_FALSE(tray_icon::encode_png(empty));
}
