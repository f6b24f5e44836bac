/*
 * Checks the conversion of float samples to 16-bit PCM, the packing of two channels into one byte
 * payload, and the watch that reports a channel falling silent after sound. Conversion and packing
 * depend only on their arguments, apart from a scratch buffer the caller passes in. The watch
 * carries its silent-sample count and its armed and fired states from slice to slice, so the order
 * of the observe calls matters in its tests.
 */
#include "quelto_audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using quelto_audio::SilenceWatch;
using quelto_audio::to_pcm16;

struct Conversion {
    float in;
    std::int16_t out;
};

class Pcm16 : public ::testing::TestWithParam<Conversion> {};

TEST_P(Pcm16, ClampsScalesAndTruncatesTowardZero) {
    EXPECT_EQ(to_pcm16(GetParam().in), GetParam().out) << GetParam().in;
}

// The scale is 32767 on both sides, so -1 gives -32767 and not -32768. The fraction is dropped:
// 0.5 gives 16383.5 and then 16383, and -0.00003 gives about -0.98 and then 0. Infinities clamp
// like other large values, while NaN becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Pcm16,
    ::testing::Values(Conversion{-1.0f, -32767}, Conversion{1.0f, 32767}, Conversion{1.5f, 32767},
                      Conversion{-1.5f, -32767}, Conversion{0.99999f, 32766},
                      Conversion{0.5f, 16383}, Conversion{-0.5f, -16383},
                      Conversion{0.0f, 0}, Conversion{-0.00003f, 0},
                      Conversion{std::numeric_limits<float>::quiet_NaN(), 0},
                      Conversion{std::numeric_limits<float>::infinity(), 32767},
                      Conversion{-std::numeric_limits<float>::infinity(), -32767}));

// Two sample pairs of two bytes per side make eight bytes; the third left sample has no partner
// and is dropped.
TEST(Interleave, LeftRightLittleEndianOverShorterSlice) {
    const std::vector<float> left{1.0f, -1.0f, 0.5f};
    const std::vector<float> right{0.0f, 0.99999f};
    std::vector<float> scratch;
    const auto bytes = quelto_audio::interleave_pcm16(left, right, scratch);
    // 32767 = 0x7fff, -32767 = 0x8001, 32766 = 0x7ffe.
    const std::vector<std::uint8_t> want{0xff, 0x7f, 0x00, 0x00, 0x01, 0x80, 0xfe, 0x7f};
    EXPECT_EQ(bytes, want);
}

// The old scratch contents must not leak into the payload, even when one side is empty. The full
// frame is 1920 samples times two channels times two bytes.
TEST(Interleave, EmptySideGivesEmptyPayloadAndReusesScratch) {
    std::vector<float> scratch(64, 9.0f);
    EXPECT_TRUE(quelto_audio::interleave_pcm16(std::vector<float>(10, 0.1f), {}, scratch).empty());
    EXPECT_TRUE(scratch.empty());
    const auto frame = quelto_audio::interleave_pcm16(std::vector<float>(1920, 0.1f),
                                                      std::vector<float>(1920, 0.2f), scratch);
    EXPECT_EQ(frame.size(), 7680u);
}

namespace {
std::vector<float> silent(std::size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> sound(std::size_t n) { return std::vector<float>(n, 0.01f); }
} // namespace

TEST(SilenceWatch, FiresOnceExactlyAtThreeSecondsAfterSound) {
    SilenceWatch watch;
    EXPECT_FALSE(watch.observe(sound(1920)));
    int fired = 0;
    std::size_t silent_total = 0;
    // 47,999 silent samples: not yet.
    for (int i = 0; i < 24; ++i) {
        fired += watch.observe(silent(1920));
        silent_total += 1920;
    }
    // The loop gave 46,080 samples, so this slice has 1919 and ends one short of the limit.
    fired += watch.observe(silent(47999 - silent_total));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(watch.silent_samples(), 47999u);
    EXPECT_TRUE(watch.observe(silent(1))) << "fires at 48,000, not 48,001";
    EXPECT_TRUE(watch.fired());
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(watch.observe(silent(1920)));
    // Sound re-arms it; silence then fires it again.
    EXPECT_FALSE(watch.observe(sound(10)));
    EXPECT_FALSE(watch.fired());
    EXPECT_TRUE(watch.observe(silent(48000)));
}

// 192,000 silent samples are four times the limit, but without earlier sound there is nothing to
// report.
TEST(SilenceWatch, SilentFromTheStartNeverArms) {
    SilenceWatch watch;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(watch.observe(silent(1920)));
    EXPECT_FALSE(watch.armed());
}

TEST(SilenceWatch, ThresholdNanAndEmptySlices) {
    SilenceWatch watch;
    EXPECT_FALSE(watch.observe(std::vector<float>(5, 0.00001f)));
    EXPECT_FALSE(watch.armed()) << "a peak of exactly 1e-5 is silence";
    EXPECT_FALSE(watch.observe(std::vector<float>{0.0f, -0.0000101f}));
    EXPECT_TRUE(watch.armed()) << "negative peaks count by magnitude";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(watch.observe(std::vector<float>(100, nan)));
    // 100 and not 105: the five silent samples from before the sound are not in the count.
    EXPECT_EQ(watch.silent_samples(), 100u) << "NaN is ignored, so the slice is silent";
    EXPECT_FALSE(watch.observe(std::vector<float>{}));
    EXPECT_EQ(watch.silent_samples(), 100u) << "an empty slice counts as silent and adds nothing";
}
