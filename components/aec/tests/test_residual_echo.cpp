/*
 * Checks the filter that subtracts a scaled copy of the speaker signal from the canceller's
 * output. Each call estimates one gain for the chunk and blends it with the gain kept in the
 * caller's ResidualGain, which stays empty until a gain has been found. The tests build the input
 * as a known mix of speaker and other noise, so the gain can be read both from the memory and from
 * what was removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "aec/residual_echo.h"

namespace {

std::vector<float> gaussian_noise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// The output takes its length from a, so b must be at least as long.
std::vector<float> mix(const std::vector<float>& a, float ka, const std::vector<float>& b, float kb) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = ka * a[i] + kb * b[i];
    return out;
}

// Least-squares gain of x in y: what the post-filter removes for a clean scaled copy.
float removed_gain(const std::vector<float>& y, const std::vector<float>& x, const std::vector<float>& z) {
    double xy = 0, xx = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        xy += double(y[i] - z[i]) * x[i];
        xx += double(x[i]) * x[i];
    }
    return float(xy / xx);
}

constexpr std::size_t n = 1920;

TEST(ResidualEcho, EmptyInputGivesEmptyOutput) {
    aec::ResidualGain memory;
    EXPECT_TRUE(aec::subtract_residual_echo({}, {}, memory).empty());
    // An empty chunk must not count as a first gain, or the next real chunk would be smoothed
    // against it.
    EXPECT_FALSE(memory.gain);
}

TEST(ResidualEcho, SilentSpeakerReturnsTheInputAndKeepsTheMemory) {
    aec::ResidualGain memory{0.3f};
    const auto y = gaussian_noise(n, 1, 0.1f);
    const auto x = gaussian_noise(n, 2, 0.00005f); // rms below 1e-4
    EXPECT_EQ(aec::subtract_residual_echo(y, x, memory), y);
    // Silence says nothing about the echo path, so the earlier gain survives for when the speaker
    // returns.
    EXPECT_EQ(memory.gain, 0.3f);
}

// Independent noise still correlates slightly by chance. Such a weak match must neither alter the
// samples nor be remembered.
TEST(ResidualEcho, UncorrelatedSpeakerReturnsTheInputUntouched) {
    aec::ResidualGain memory;
    const auto y = gaussian_noise(n, 3, 0.1f);
    const auto x = gaussian_noise(n, 4, 0.1f);
    EXPECT_EQ(aec::subtract_residual_echo(y, x, memory), y);
    EXPECT_FALSE(memory.gain);
}

TEST(ResidualEcho, ScaledCopyIsRemovedWithTheWholeChunkGain) {
    aec::ResidualGain memory;
    const auto x = gaussian_noise(n, 5, 0.1f);
    const auto y = mix(x, 0.4f, x, 0.0f);
    const auto z = aec::subtract_residual_echo(y, x, memory);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(z[i], 0.0f, 1e-5f);
    ASSERT_TRUE(memory.gain);
    EXPECT_NEAR(*memory.gain, 0.4f, 1e-4f);
}

TEST(ResidualEcho, FirstGainAfterResetIsNotSmoothedAndTheNextMovesTwelvePercent) {
    // With a near-end talker the residual ratio exceeds 0.08, so the smoothed gain applies.
    const auto x = gaussian_noise(n, 6, 0.1f);
    const auto near = gaussian_noise(n, 7, 0.1f);
    const auto y1 = mix(x, 0.5f, near, 1.0f);
    const auto y2 = mix(x, 0.9f, near, 1.0f);
    aec::ResidualGain memory;
    const auto z1 = aec::subtract_residual_echo(y1, x, memory);
    ASSERT_TRUE(memory.gain);
    const float g1 = *memory.gain;
    // The gain measured from the samples must equal the stored one, so the memory holds what was
    // really applied.
    EXPECT_NEAR(removed_gain(y1, x, z1), g1, 1e-3f);
    EXPECT_NEAR(g1, 0.5f, 0.1f);

    // An empty memory yields the second chunk's own unsmoothed gain, which the smoothing formula
    // below needs.
    aec::ResidualGain fresh;
    (void)aec::subtract_residual_echo(y2, x, fresh);
    const float own = *fresh.gain; // what the second chunk would apply on its own

    const auto z2 = aec::subtract_residual_echo(y2, x, memory);
    // With gains of 0.5 and 0.9 this gives 0.5 + 0.4 * 0.12 = 0.548.
    const float expected = g1 + (own - g1) * 0.12f;
    EXPECT_NEAR(*memory.gain, expected, 1e-5f);
    EXPECT_NEAR(removed_gain(y2, x, z2), expected, 1e-3f);
}

TEST(ResidualEcho, GainIsClampedAndOutputStaysInFullScale) {
    aec::ResidualGain memory;
    const auto x = gaussian_noise(n, 8, 0.05f);
    const auto y = mix(x, 3.0f, x, 0.0f); // a gain of 3 is cut to 1.25
    const auto z = aec::subtract_residual_echo(y, x, memory);
    EXPECT_NEAR(*memory.gain, 1.25f, 1e-5f);
    // Removing 1.25 of the 3 parts leaves 1.75.
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(z[i], 1.75f * x[i], 1e-5f);

    // A clipped echo: subtracting the unclipped copy overshoots, and the output is clamped.
    const auto strong = gaussian_noise(n, 9, 1.0f);
    std::vector<float> clipped(n);
    // Clipping holds loud samples at 0.99 while the subtracted copy keeps growing. At a gain of
    // 0.7, a speaker sample of 3.0 gives 0.99 - 2.1 = -1.11, which is cut to -1.
    for (std::size_t i = 0; i < n; ++i) clipped[i] = std::clamp(1.25f * strong[i], -0.99f, 0.99f);
    aec::ResidualGain other;
    const auto out = aec::subtract_residual_echo(clipped, strong, other);
    ASSERT_TRUE(other.gain);
    bool hit_limit = false;
    for (float v : out) {
        ASSERT_GE(v, -1.0f);
        ASSERT_LE(v, 1.0f);
        // Clamping returns the bound itself, so exact comparison is right here.
        hit_limit = hit_limit || std::abs(v) == 1.0f;
    }
    EXPECT_TRUE(hit_limit);
}

TEST(ResidualEcho, OnlyTheFirstNSamplesOfTheSpeakerAreUsed) {
    // Separate memories keep the first result from smoothing the second.
    aec::ResidualGain a, b;
    const auto x = gaussian_noise(n + 500, 10, 0.1f);
    const std::vector<float> x_head(x.begin(), x.begin() + n);
    const auto y = mix(x_head, 0.3f, gaussian_noise(n, 11, 0.02f), 1.0f);
    EXPECT_EQ(aec::subtract_residual_echo(y, x, a), aec::subtract_residual_echo(y, x_head, b));
}

} // namespace
