// A per-lane delay line for the reference alignment. It remembers the last max_delay + 1
// samples of its lane, so a new delay takes effect on the next sample using the lane's past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio_sync {

class DelayLine {
public:
    explicit DelayLine(std::size_t max_delay);

    // Returns the input delayed by min(delay, max_delay) samples (zeros where the line has no
    // history yet); same length as the input. Every sample is remembered, also at delay 0.
    std::vector<float> delay_samples(std::span<const float> input, std::uint64_t delay);

    std::size_t max_delay() const { return m_max_delay; }
    std::size_t held() const { return m_count; }

private:
    std::size_t m_max_delay;
    std::vector<float> m_history; // circular, max_delay + 1 samples
    std::size_t m_next = 0;       // where the next sample goes
    std::size_t m_count = 0;
};

} // namespace audio_sync
