/*
 * Stores each sample in a circular history before reading the delayed one, so delay 0 returns the
 * input itself.
 */
#include "audio_sync/delay_line.h"

#include <algorithm>

namespace audio_sync {

DelayLine::DelayLine(std::size_t max_delay) : m_max_delay(max_delay), m_history(max_delay + 1, 0.0f) {}

std::vector<float> DelayLine::delay_samples(std::span<const float> input, std::uint64_t delay) {
    const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(delay, m_max_delay));
    const std::size_t capacity = m_history.size();
    std::vector<float> out(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        m_history[m_next] = input[i];
        m_count = std::min(m_count + 1, capacity);
        // Adding capacity first keeps the unsigned index from wrapping: capacity 5, m_next 1 and d
        // 3 read slot 3.
        out[i] = m_count > d ? m_history[(m_next + capacity - d) % capacity] : 0.0f;
        m_next = (m_next + 1) % capacity;
    }
    return out;
}

} // namespace audio_sync
