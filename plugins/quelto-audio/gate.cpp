/*
 * Decides for each sub-frame whether the processed microphone holds only echo, and mutes it if so.
 * It compares the levels of the speaker, raw and processed slices, and learns from stretches of
 * pure echo how far the echo lies below the speaker. Three hold counters smooth the decision, and
 * short fades soften its edges. All of this state carries over between calls, so audio has to
 * arrive in order.
 */
#include "quelto_audio/gate.h"

#include <algorithm>
#include <cmath>

namespace quelto_audio {
namespace {

constexpr float level_floor = 1e-9f;
// Keeps microphone levels from falling below about -100 dB, so two silent slices compare as equal.
constexpr float level_bias = 0.00001f;
constexpr float talk_db_double_talk = -55.0f;
constexpr float talk_db = -50.0f;
constexpr float speaker_heard_db = -50.0f;

float rms(std::span<const float> samples) {
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::uint32_t count_down(std::uint32_t hold) { return hold > 0 ? hold - 1 : 0; }

} // namespace

float level_db(std::span<const float> samples, float bias) {
    // fmax drops a NaN operand, so a NaN sum lands on the floor: -180 dB.
    return 20.0f * std::log10(std::fmax(rms(samples) + bias, level_floor));
}

bool speaker_heard(std::span<const float> speaker) {
    return !speaker.empty() && level_db(speaker) > speaker_heard_db;
}

void EchoGate::process(std::span<float> processed, std::span<const float> raw,
                       std::span<const float> speaker) {
    // Samples past the shortest input stay unchanged. With n = 800 the sub-frames are 320, 320 and
    // 160 long, and the short one still counts as a full step for the holds.
    const std::size_t n = std::min({processed.size(), raw.size(), speaker.size()});
    for (std::size_t start = 0; start < n; start += gate_subframe_samples) {
        const std::size_t k = std::min(gate_subframe_samples, n - start);
        subframe(processed.subspan(start, k), raw.subspan(start, k), speaker.subspan(start, k));
    }
}

void EchoGate::subframe(std::span<float> processed, std::span<const float> raw,
                        std::span<const float> speaker) {
    const float s = level_db(speaker);
    const float r = level_db(raw, level_bias);
    const float p = level_db(processed, level_bias);

    m_speaker_history[m_history_index] = s;
    m_history_index = (m_history_index + 1) % m_speaker_history.size();

    if (s > m_config.speaker_active_db) {
        m_speaker_hold = m_config.speaker_hold_frames;
        if (p - r < -m_config.echo_learn_db) {
            // The canceller removed a lot: this is echo only, so it teaches the offset.
            const float x = r - s;
            if (m_offset_known) {
                const float old = m_echo_offset_db;
                // A fall is capped at 3 dB before smoothing, a rise is not. With old = -10 and x =
                // -30, the capped value is -13 and the new offset -10.15. The first measurement is
                // taken as it is.
                m_echo_offset_db = 0.95f * old + 0.05f * std::fmax(x, old - 3.0f);
            } else {
                m_echo_offset_db = x;
            }
            m_offset_known = true;
        }
    } else {
        m_speaker_hold = count_down(m_speaker_hold);
    }

    // Echo reaches the microphone late, so the raw level is held against the loudest of the last
    // six speaker levels. With that at -30, an offset of -10 and a margin of 6, raw sound above
    // -34 dB counts as double talk.
    const float loudest_speaker =
        *std::max_element(m_speaker_history.begin(), m_speaker_history.end());
    const bool double_talk =
        m_offset_known &&
        r > loudest_speaker + m_echo_offset_db + m_config.double_talk_margin_db;
    const bool talk = (double_talk && p > talk_db_double_talk) ||
                      (p > talk_db && p - r > -m_config.keep_db);

    m_talk_hold = talk ? m_config.talk_hold_frames : count_down(m_talk_hold);
    // Needs both holds already updated for this sub-frame. Speech blocks the refill, but a gate
    // already closed still counts down: from 5 it stays muted for four more sub-frames and opens
    // on the fifth.
    m_gate_hold = (m_talk_hold == 0 && m_speaker_hold > 0) ? m_config.gate_hold_frames
                                                           : count_down(m_gate_hold);

    const bool muted = m_gate_hold > 0;
    ++m_frames_total;
    if (muted) ++m_frames_gated;

    const float fade = static_cast<float>(gate_fade_samples);
    if (muted && m_previously_gated) {
        std::fill(processed.begin(), processed.end(), 0.0f);
    } else if (muted) {
        // The factor runs from 79/80 down to 0 at the 80th sample, and the rest is silence. The
        // fade-in below mirrors it, from 1/80 up to 1.
        for (std::size_t j = 0; j < processed.size(); ++j) {
            processed[j] *= j < gate_fade_samples
                                ? 1.0f - static_cast<float>(j + 1) / fade
                                : 0.0f;
        }
    } else if (m_previously_gated) {
        const std::size_t ramp = std::min(gate_fade_samples, processed.size());
        for (std::size_t j = 0; j < ramp; ++j) processed[j] *= static_cast<float>(j + 1) / fade;
    }
    m_previously_gated = muted;
}

} // namespace quelto_audio
