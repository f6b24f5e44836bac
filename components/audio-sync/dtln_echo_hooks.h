// The echo services the capture task calls on every joined pair (audio_actual::EchoHooks):
// the built-in DTLN canceller followed by the residual post-filter, and the delay probe with
// its reference alignment and delay lines. Objects made here belong to the capture's joiner
// and are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio_actual/echo_hooks.h"
#include "aec/echo_canceller.h"
#include "aec/residual_echo.h"
#include "audio_sync/sync_probe.h"

namespace audio_sync {

// The canceller as the joiner sees it: DTLN stage, then the post-filter against the speaker
// lane it was given. The post-filter's memory lives here; reset() empties it with the
// canceller's states and blocks.
class DtlnEchoCanceller final : public audio_actual::EchoCanceller {
public:
    explicit DtlnEchoCanceller(aec::DtlnCanceller canceller) : m_canceller(std::move(canceller)) {}

    qrt::Expected<std::vector<float>, std::string> process(std::span<const float> mic,
                                                           std::span<const float> speaker) override;
    void reset() override;

    const aec::DtlnCanceller& canceller() const { return m_canceller; }

private:
    aec::DtlnCanceller m_canceller;
    aec::ResidualGain m_residual;
};

// The probe step on the raw pair, the alignment update and both delay lines.
class SyncAlignmentProbe final : public audio_actual::AlignmentProbe {
public:
    explicit SyncAlignmentProbe(std::uint32_t sample_rate) : m_probe(sample_rate) {}

    audio_actual::AlignedPair align(std::span<const float> mic, std::span<const float> speaker) override;

    const SyncProbe& probe() const { return m_probe; }

private:
    SyncProbe m_probe;
};

class DtlnEchoHooks final : public audio_actual::EchoHooks {
public:
    // With the models built into the program.
    DtlnEchoHooks() = default;
    // With other model images (tests).
    DtlnEchoHooks(std::vector<std::byte> mask_model, std::vector<std::byte> frame_model);

    // Logs "aec_init_failed" and gives null when the models do not load.
    std::unique_ptr<audio_actual::EchoCanceller> build_echo_canceller() override;
    std::unique_ptr<audio_actual::AlignmentProbe> build_sync_probe(std::uint32_t sample_rate) override;

private:
    bool m_custom = false;
    std::vector<std::byte> m_mask_model;
    std::vector<std::byte> m_frame_model;
};

std::shared_ptr<audio_actual::EchoHooks> make_dtln_echo_hooks();

} // namespace audio_sync
