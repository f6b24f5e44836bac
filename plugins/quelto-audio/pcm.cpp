/*
 * Turns float samples into 16-bit integers, packs a stereo pair of channels into bytes, and tells
 * when a signal that was once heard has gone silent for long enough. Both packing and bulk
 * conversion go through the scalar conversion, so range and NaN handling sit in one place.
 */
#include "quelto_audio/pcm.h"

#include <algorithm>
#include <cmath>

namespace quelto_audio {

std::int16_t to_pcm16(float x) {
    // This has to come before the clamp, which lets NaN through; converting NaN to an integer is
    // undefined.
    if (std::isnan(x)) return 0;
    // The float-to-integer conversion truncates toward zero.
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

void to_pcm16(std::span<const float> in, std::span<std::int16_t> out) {
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = to_pcm16(in[i]);
}

std::vector<std::uint8_t> interleave_pcm16(std::span<const float> left,
                                           std::span<const float> right,
                                           std::vector<float>& scratch) {
    const std::size_t m = std::min(left.size(), right.size());
    scratch.resize(2 * m); // keeps its capacity from frame to frame
    for (std::size_t i = 0; i < m; ++i) {
        scratch[2 * i] = left[i];
        scratch[2 * i + 1] = right[i];
    }
    std::vector<std::uint8_t> bytes(scratch.size() * 2);
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern for the split: -1.0 becomes
        // -32767, or 0x8001, stored as 01 then 80.
        const auto v = static_cast<std::uint16_t>(to_pcm16(scratch[i]));
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return bytes;
}

bool SilenceWatch::observe(std::span<const float> raw) {
    float peak = 0.0f;
    for (float s : raw) {
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    }
    if (!raw.empty() && peak > silence_peak) {
        m_armed = true;
        m_fired = false;
        m_silent_samples = 0;
        return false;
    }
    if (!m_armed || m_fired) return false;
    // With 1600-sample slices, the 30th silent one in a row reaches 48000 and fires.
    m_silent_samples += raw.size();
    if (m_silent_samples >= silence_watch_samples) {
        m_fired = true;
        return true;
    }
    return false;
}

} // namespace quelto_audio
