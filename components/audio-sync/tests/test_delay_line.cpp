/*
 * Runs counting ramps through a delay line, so each output value tells which input sample it came
 * from. The cases cover a fresh line, a delay that changes between calls, the cap on the delay and
 * input split over several calls. Ramps start at 1 by default, so a 0 in the output is silence
 * from before the first sample.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio_sync/delay_line.h"

namespace {

std::vector<float> ramp(std::size_t n, float first = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
    return v;
}

TEST(DelayLine, FreshLineWithDelayThreeOutputsZerosThenTheInput) {
    audio_sync::DelayLine line(9600);
    EXPECT_EQ(line.delay_samples(ramp(5), 3), (std::vector<float>{0, 0, 0, 1, 2}));
}

TEST(DelayLine, DelayZeroPassesTheInputAndStillRemembersIt) {
    audio_sync::DelayLine line(9600);
    EXPECT_EQ(line.delay_samples(ramp(10), 0), ramp(10));
    // The remembered samples serve a later delay at once.
    EXPECT_EQ(line.delay_samples(ramp(2, 11.0f), 4), (std::vector<float>{7, 8}));
}

TEST(DelayLine, FreshLineWithDelayHundredIsSilentForHundredSamples) {
    audio_sync::DelayLine line(9600);
    const auto in = ramp(1920);
    const auto out = line.delay_samples(in, 100);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f);
    for (std::size_t i = 100; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 100]);
}

TEST(DelayLine, DroppingTheDelayGivesTheCurrentSampleAtOnce) {
    audio_sync::DelayLine line(9600);
    (void)line.delay_samples(ramp(500), 100);
    // Samples 401 to 500 are never output: the first call ended on 400, and delay 0 jumps straight
    // to 501.
    EXPECT_EQ(line.delay_samples(ramp(3, 501.0f), 0), (std::vector<float>{501, 502, 503}));
}

TEST(DelayLine, DelayAboveTheMaximumIsCutToIt) {
    audio_sync::DelayLine line(8);
    const auto out = line.delay_samples(ramp(20), 1000);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f);
    for (std::size_t i = 8; i < 20; ++i) EXPECT_EQ(out[i], static_cast<float>(i - 8 + 1));
    EXPECT_EQ(line.held(), 9u); // max delay + 1
}

TEST(DelayLine, HistoryCarriesAcrossCallsOfAnyLength) {
    audio_sync::DelayLine a(9600), b(9600);
    const auto in = ramp(5000);
    const auto whole = a.delay_samples(in, 1234);
    std::vector<float> pieces;
    // 777 does not divide 5000, so the seventh piece has 338 samples. The delay of 1234 is longer
    // than a piece, so every output sample comes from an earlier call or is leading silence.
    for (std::size_t start = 0; start < in.size(); start += 777) {
        const std::size_t len = std::min<std::size_t>(777, in.size() - start);
        auto part = b.delay_samples(std::span(in).subspan(start, len), 1234);
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, whole);
}

} // namespace
