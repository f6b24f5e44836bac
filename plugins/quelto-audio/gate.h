// Echo gate: mutes the processed microphone in 20 ms sub-frames where only the far end is
// heard, so echo the canceller left behind does not reach the transcript. One gate per
// recording, used by the recorder loop's task only; allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelto_audio {

struct RecorderConfig {
    float echo_learn_db = 15.0f;
    float speaker_active_db = -50.0f;
    std::uint32_t gate_hold_frames = 5;
    std::uint32_t speaker_hold_frames = 15;
    float double_talk_margin_db = 6.0f;
    float keep_db = 6.0f;
    std::uint32_t talk_hold_frames = 10;
};

inline constexpr std::size_t gate_subframe_samples = 320; // 20 ms at 16 kHz
inline constexpr std::size_t gate_fade_samples = 80;      // 5 ms at 16 kHz

// Level in dB of a slice: 20·log10(max(rms + bias, 1e-9)); a NaN sum gives -180 dB.
float level_db(std::span<const float> samples, float bias = 0.0f);

// Whether a system-audio slice counts as heard (level above -50 dB). An empty slice is never
// heard.
bool speaker_heard(std::span<const float> speaker);

class EchoGate {
public:
    explicit EchoGate(const RecorderConfig& config = {}) : m_config(config) {}

    // Gates the first n = min(lengths) samples of `processed` in place.
    void process(std::span<float> processed, std::span<const float> raw,
                 std::span<const float> speaker);

    std::uint64_t frames_total() const { return m_frames_total; }
    std::uint64_t frames_gated() const { return m_frames_gated; }
    bool offset_known() const { return m_offset_known; }
    float echo_offset_db() const { return m_echo_offset_db; }

private:
    void subframe(std::span<float> processed, std::span<const float> raw,
                  std::span<const float> speaker);

    RecorderConfig m_config;
    bool m_offset_known = false;
    float m_echo_offset_db = 0.0f;
    std::uint64_t m_frames_total = 0;
    std::uint64_t m_frames_gated = 0;
    std::array<float, 6> m_speaker_history{-180.0f, -180.0f, -180.0f,
                                           -180.0f, -180.0f, -180.0f};
    std::size_t m_history_index = 0;
    std::uint32_t m_gate_hold = 0;
    std::uint32_t m_speaker_hold = 0;
    std::uint32_t m_talk_hold = 0;
    bool m_previously_gated = false;
};

} // namespace quelto_audio
