/*
 * Connects the capture's echo interfaces to the canceller, the post-filter and the delay probe.
 * The probe measures the raw pair, updates its alignment and only then delays the lanes. The
 * canceller's output goes through the post-filter, whose state carries over between calls until a
 * reset. Failures come back as an error string, a null canceller or a logged event.
 */
#include "audio_sync/dtln_echo_hooks.h"

#include <exception>
#include <utility>

#include "log/log.h"

namespace audio_sync {

qrt::Expected<std::vector<float>, std::string> DtlnEchoCanceller::process(std::span<const float> mic,
                                                                         std::span<const float> speaker) {
    auto cancelled = aec::cancel_echo(m_canceller, mic, speaker);
    if (!cancelled) return qrt::unexpected(cancelled.error().debug_string());
    const std::size_t n = cancelled->size();
    // The post-filter needs equal lengths, so the speaker is cut to the canceller's output length,
    // which must not exceed the speaker's.
    return aec::subtract_residual_echo(*cancelled, speaker.first(n), m_residual);
}

void DtlnEchoCanceller::reset() {
    aec::reset_echo_canceller(m_canceller);
    m_residual.clear();
}

audio_actual::AlignedPair SyncAlignmentProbe::align(std::span<const float> mic, std::span<const float> speaker) {
    std::optional<SyncOutcome> outcome;
    // A failing probe step must not cost the pair: it is logged and the alignment stays.
    try {
        outcome = m_probe.feed(mic, speaker);
    } catch (const std::exception&) {
        qlog::error(log_target, event_probe_panicked);
        outcome.reset();
    }
    audio_actual::AlignedPair pair;
    // This comes before the delay lines run, so a new alignment already applies to this pair.
    // Without an outcome the previous alignment stays.
    if (outcome) pair.alignment_changed = m_probe.update_alignment(*outcome);
    auto [delayed_mic, delayed_speaker] = m_probe.apply_alignment(mic, speaker);
    pair.mic = std::move(delayed_mic);
    pair.speaker = std::move(delayed_speaker);
    return pair;
}

DtlnEchoHooks::DtlnEchoHooks(std::vector<std::byte> mask_model, std::vector<std::byte> frame_model)
    : m_custom(true), m_mask_model(std::move(mask_model)), m_frame_model(std::move(frame_model)) {}

std::unique_ptr<audio_actual::EchoCanceller> DtlnEchoHooks::build_echo_canceller() {
    auto built = m_custom ? aec::build_echo_canceller(m_mask_model, m_frame_model) : aec::build_echo_canceller();
    if (!built) return nullptr;
    return std::make_unique<DtlnEchoCanceller>(std::move(*built));
}

std::unique_ptr<audio_actual::AlignmentProbe> DtlnEchoHooks::build_sync_probe(std::uint32_t sample_rate) {
    return std::make_unique<SyncAlignmentProbe>(sample_rate);
}

std::shared_ptr<audio_actual::EchoHooks> make_dtln_echo_hooks() { return std::make_shared<DtlnEchoHooks>(); }

} // namespace audio_sync
