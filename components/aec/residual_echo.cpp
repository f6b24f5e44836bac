/*
 * Estimates the gain with which the speaker signal remains in the canceller's output and subtracts
 * the speaker scaled by it. A least-squares fit over the whole chunk comes first; if it explains
 * the output poorly, a trimmed average over blocks replaces it when enough blocks qualify, and the
 * smoothed gain is applied. ResidualGain carries the smoothing from chunk to chunk, so chunks of
 * one stream must come in order.
 */
#include "aec/residual_echo.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace aec {

namespace {

constexpr float silence_rms = 1e-4f;
constexpr float min_correlation = 0.12f;
constexpr float max_gain = 1.25f;
constexpr float robust_residual = 0.08f;
constexpr float smoothing = 0.12f;
constexpr float tiny = 1e-6f;
// Compared with sums of squares, not means, so longer blocks pass more easily at the same level.
constexpr float block_energy_floor = 1e-8f;

struct Sums {
    float yy = 0.0f;
    float xx = 0.0f;
    float xy = 0.0f;
};

Sums sums(const float* y, const float* x, std::size_t n) {
    Sums s;
    for (std::size_t i = 0; i < n; ++i) {
        s.yy += y[i] * y[i];
        s.xx += x[i] * x[i];
        s.xy += x[i] * y[i];
    }
    return s;
}

// The least-squares gain xy / xx minimises the energy of y - gain * x: xy = 1 and xx = 2 give 0.5.
// It may be negative, for an echo of inverted polarity.
float gain_of(const Sums& s) { return std::clamp(s.xy / std::max(s.xx, tiny), -max_gain, max_gain); }

// IEEE 754 totalOrder as an integer key (negative NaN < -inf < ... < +inf < NaN).
std::int32_t total_order_key(float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    // For negative values this flips all bits but the sign, so larger magnitudes sort lower: -2.0f
    // becomes 0xBFFFFFFF, below 0xC07FFFFF for -1.0f. Unlike a plain <, the key gives std::sort a
    // valid order even with NaN.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct BlockGain {
    float gain;
    float weight;
};

// Gain from blocks of the chunk, trimming the extreme sixths: robust when the residual is
// not a single scaled copy of the speaker (double talk, changing paths).
std::optional<float> robust_gain(std::span<const float> y, std::span<const float> x) {
    const std::size_t n = y.size();
    // 512 samples make 8 blocks of 64; 100 samples make 8 blocks of 12 and a last one of 4.
    const std::size_t block = std::max<std::size_t>(n / 8, 1);
    std::vector<BlockGain> kept;
    kept.reserve(n / block + 1);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t len = std::min(block, n - start);
        const Sums s = sums(y.data() + start, x.data() + start, len);
        // The negated comparisons also reject NaN.
        if (!(s.yy > block_energy_floor) || !(s.xx > block_energy_floor)) continue;
        const float corr = std::abs(s.xy) / std::max(std::sqrt(s.yy * s.xx), tiny);
        if (!(corr >= min_correlation)) continue;
        kept.push_back({gain_of(s), s.xx});
    }
    if (kept.size() < 3) return std::nullopt;
    std::sort(kept.begin(), kept.end(), [](const BlockGain& a, const BlockGain& b) {
        return total_order_key(a.gain) < total_order_key(b.gain);
    });
    // Eight kept blocks lose the lowest and the highest gain; with three to five nothing is
    // trimmed.
    const std::size_t trim = kept.size() / 6;
    float weighted = 0.0f;
    float weights = 0.0f;
    for (std::size_t i = trim; i < kept.size() - trim; ++i) {
        weighted += kept[i].gain * kept[i].weight;
        weights += kept[i].weight;
    }
    if (!(weights > block_energy_floor)) return std::nullopt;
    return std::clamp(weighted / weights, -max_gain, max_gain);
}

} // namespace

std::vector<float> subtract_residual_echo(std::span<const float> y_in, std::span<const float> x_in,
                                          ResidualGain& memory) {
    std::vector<float> y(y_in.begin(), y_in.end());
    // Output samples past the end of the speaker signal are returned as they came.
    const std::size_t n = std::min(y_in.size(), x_in.size());
    if (n == 0) return y;
    const std::span<const float> x = x_in.first(n);
    const std::span<const float> yv(y.data(), n);

    const Sums s = sums(yv.data(), x.data(), n);
    const float count = static_cast<float>(n);
    const float rms_y = std::sqrt(s.yy / count);
    const float rms_x = std::sqrt(s.xx / count);
    // This return and the next leave the remembered gain untouched.
    if (rms_y < silence_rms || rms_x < silence_rms) return y;

    const float corr = std::abs(s.xy) / std::max(std::sqrt(s.yy * s.xx), tiny);
    if (corr < min_correlation) return y;

    float gain = gain_of(s);
    const float xx = std::max(s.xx, tiny);
    // Share of the output's RMS left after the best unclamped fit, about sqrt(1 - corr²): a
    // correlation of 0.8 leaves 0.6. Rounding can push the difference below zero, hence the max
    // before the root.
    const float residual = std::sqrt(std::max(s.yy - s.xy * s.xy / xx, 0.0f) / count) /
                           std::max(rms_y, tiny);
    if (residual > robust_residual) {
        if (auto robust = robust_gain(yv, x)) gain = *robust;
    }

    // A remembered 0.5 and a new 0.7 give 0.524; the first gain is taken whole.
    const float smoothed = memory.gain ? *memory.gain + (gain - *memory.gain) * smoothing : gain;
    memory.gain = smoothed;
    // A well-fitting chunk uses its own gain at once, though it still updates the memory.
    const float applied = residual > robust_residual ? smoothed : gain;

    for (std::size_t i = 0; i < n; ++i) y[i] = std::clamp(y[i] - applied * x[i], -1.0f, 1.0f);
    return y;
}

} // namespace aec
