// The fingerprint, the resampler behind it and the width cap, against hand-computed values.
#include "stage_feed/frame.h"

#include <gtest/gtest.h>

using namespace stage_feed;

namespace {

// Four bytes per pixel, alpha fixed at 255. The pixel count is widened to size_t before
// multiplying, so two large 32-bit sides do not wrap in 32 bits.
Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Frame f{w, h, {}};
    f.rgba.reserve(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) f.rgba.insert(f.rgba.end(), {r, g, b, 255});
    return f;
}

} // namespace

TEST(Thumbnail, A64By36FrameComesOutUnchangedWithoutAlpha) {
    Frame f{64, 36, {}};
    // Each channel follows its own pattern over the pixel index, so a swapped channel or a shifted
    // pixel shows up. Alpha varies too, but the comparison below steps over it: the thumbnail has
    // three bytes per pixel, the frame four.
    for (std::uint32_t i = 0; i < 64 * 36; ++i)
        f.rgba.insert(f.rgba.end(), {std::uint8_t(i * 7), std::uint8_t(i >> 3), std::uint8_t(255 - i % 251),
                                     std::uint8_t(i * 13)});
    Thumbnail t = make_thumbnail(f);
    for (std::size_t i = 0; i < 64 * 36; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(t[i * 3 + c], f.rgba[i * 4 + c]) << "pixel " << i << " channel " << c;
}

TEST(Thumbnail, AFrameWithAZeroSideGivesZeros) {
    for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {0u, 0u}}) {
        // The buffer is empty for each of the three sizes (0 * 10 * 4 = 0 bytes), so there is no
        // pixel the resampler could read.
        Frame f{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 200)};
        Thumbnail t = make_thumbnail(f);
        EXPECT_EQ(t, Thumbnail{}) << w << "x" << h;
    }
}

// Red grows to the right, green downwards. Across 2 -> 64 the centre of column x is
// (x + 0.5) / 32, so column 31 (centre 0.984) weighs pixel 0 by 0.515625 and pixel 1 by
// 0.484375; across 2 -> 36 the centre of row y is (y + 0.5) / 18, so row 17 (0.972) weighs
// row 1 by 0.47222 and row 18 (1.028) by 0.52778.
TEST(Thumbnail, A2By2FrameAgainstHandComputedValues) {
    // Row by row: black, red, green, red and green. Blue is 9 in each pixel, so wherever a point
    // falls between them the weights must add up to one to give 9 again.
    Frame f{2, 2, {0, 0, 9, 255, 255, 0, 9, 255, 0, 255, 9, 255, 255, 255, 9, 255}};
    Thumbnail t = make_thumbnail(f);
    auto at = [&](int x, int y, int c) { return int(t[(std::size_t(y) * 64 + x) * 3 + c]); };
    struct Case {
        int x, y, red, green;
    } cases[] = {
        {0, 0, 0, 0},       // only pixel (0, 0) is within reach
        {15, 0, 0, 0},      // centre 0.484: still left of pixel 0's centre
        {31, 0, 124, 0},    // 255 * 0.484375 = 123.5
        {32, 0, 131, 0},    // 255 * 0.515625 = 131.5
        {63, 35, 255, 255}, // only pixel (1, 1)
        {0, 17, 0, 120},    // 255 * 0.47222 = 120.4
        {0, 18, 0, 135},    // 255 * 0.52778 = 134.6
    };
    // Results round to the nearest level: 255 * 0.484375 is 123.516 and gives 124, while 255 *
    // 0.515625 is 131.484 and gives 131.
    for (const auto& c : cases) {
        EXPECT_EQ(at(c.x, c.y, 0), c.red) << c.x << "," << c.y;
        EXPECT_EQ(at(c.x, c.y, 1), c.green) << c.x << "," << c.y;
        EXPECT_EQ(at(c.x, c.y, 2), 9) << c.x << "," << c.y;
    }
}

TEST(Thumbnail, ANearlyInvisibleChangeLeavesItEqualAndAVisibleOneDoesNot) {
    Frame f = solid(800, 600, 40, 80, 120);
    Thumbnail before = make_thumbnail(f);
    Frame darker = f;
    // One thumbnail pixel stands for about 12.5 x 16.7 source pixels, so three levels on a single
    // one of them shift the average by roughly 0.01, which rounding swallows.
    for (int c = 0; c < 3; ++c) darker.rgba[(300 * 800 + 400) * 4 + c] -= 3;
    EXPECT_EQ(make_thumbnail(darker), before);
    Frame block = f;
    // The 40 x 40 block spans about 3.2 x 2.4 thumbnail pixels, and its red goes from 40 to 250,
    // far more than rounding can hide.
    for (int y = 280; y < 320; ++y)
        for (int x = 380; x < 420; ++x) block.rgba[(std::size_t(y) * 800 + x) * 4] = 250;
    EXPECT_NE(make_thumbnail(block), before);
}

TEST(WidthCap, SizesAsThePageReceivesThem) {
    struct Case {
        std::uint32_t w, h;
        Size want;
    } cases[] = {
        {1600, 900, {1600, 900}},
        {800, 600, {800, 600}},
        {1601, 900, {1600, 899}},
        {3200, 1, {1600, 1}},
        {3201, 1, {1600, 1}}, // floor gives 0, raised to 1
        {3840, 2160, {1600, 900}},
        {4000000000u, 4000000000u, {1600, 1600}}, // the product needs 64 bits
    };
    // The expected height is h * 1600 / w rounded down: 900 * 1600 / 1601 = 899.4 gives 899. A
    // width of 1600 or less leaves both sides alone.
    for (const auto& c : cases) EXPECT_EQ(capped_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(WidthCap, ResizedFramesKeepTheirColour) {
    for (auto [w, h] : {std::pair{3200u, 1u}, {1601u, 900u}}) {
        Frame f = cap_width(solid(w, h, 12, 200, 99));
        Size want = capped_size(w, h);
        ASSERT_EQ(f.width, want.width);
        ASSERT_EQ(f.height, want.height);
        // The loop below runs by the buffer's length, so a buffer that did not match the reported
        // size has to be caught here.
        ASSERT_EQ(f.rgba.size(), std::size_t(f.width) * f.height * 4);
        for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
            ASSERT_EQ(f.rgba[i], 12);
            ASSERT_EQ(f.rgba[i + 1], 200);
            ASSERT_EQ(f.rgba[i + 2], 99);
            ASSERT_EQ(f.rgba[i + 3], 255);
        }
    }
    // Exactly 1600 wide is still within the cap, so the pixels must come back byte for byte
    // instead of passing through the resampler.
    Frame narrow = solid(1600, 2, 1, 2, 3);
    Frame same = cap_width(narrow);
    EXPECT_EQ(same.rgba, narrow.rgba);
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\0", 3), "//4A"}};
    // The last input is built with an explicit length, because its zero byte would otherwise end
    // the string. Its bits split into 63, 63, 56 and 0, which also checks the slash of the
    // standard alphabet.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(base64(bytes), c.out);
    }
}
