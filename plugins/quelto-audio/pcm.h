// Sample conversion and the stereo payload of a page frame, and the microphone's silence
// watch. Pure pieces of the recorder loop; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelto_audio {

// clamp(x, -1, 1) × 32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x);

void to_pcm16(std::span<const float> in, std::span<std::int16_t> out);

// Interleaves left[i], right[i] for i < min(lengths) as 16-bit little-endian samples
// (4 bytes per pair). `scratch` is the loop's reused interleave buffer.
std::vector<std::uint8_t> interleave_pcm16(std::span<const float> left,
                                           std::span<const float> right,
                                           std::vector<float>& scratch);

inline constexpr std::size_t silence_watch_samples = 48000; // three seconds at 16 kHz
inline constexpr float silence_peak = 0.00001f;

// Watches live raw-microphone slices for a device stuck at digital silence after it has
// been heard. It fires once; a non-silent slice arms it again.
class SilenceWatch {
public:
    // Returns true exactly when this slice made the watch fire.
    bool observe(std::span<const float> raw);

    bool armed() const { return m_armed; }
    bool fired() const { return m_fired; }
    std::size_t silent_samples() const { return m_silent_samples; }

private:
    bool m_armed = false;
    bool m_fired = false;
    std::size_t m_silent_samples = 0;
};

} // namespace quelto_audio
