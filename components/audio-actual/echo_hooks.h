// The echo-cancellation services the capture task calls on every joined pair. The capture
// component only defines them; the echo canceller component supplies the implementation (DTLN
// canceller with its residual post-filter, alignment probe and delay lines).
//
// Contract:
// - All calls come from the capture's joiner thread, one at a time; objects belong to it.
// - EchoHooks::build_echo_canceller(): a fresh canceller, or null when it cannot be built (the
//   implementation logs "aec_init_failed" itself). Without a canceller there is no probe.
// - EchoHooks::build_sync_probe(rate): a fresh probe with alignment None and empty delay lines.
// - AlignmentProbe::align(): the probe step on the RAW pair (guarded: a failing probe step is
//   logged as "audio_sync_probe_panicked" by the implementation and leaves the alignment as it
//   was), then the alignment update (logging "aec_reference_alignment_changed") and both delay
//   lines. Returns the delayed copies; `alignment_changed` tells the joiner to reset the
//   canceller before this pair's echo step. It must not throw; if it does, the joiner logs
//   "audio_sync_probe_panicked" and uses the raw pair.
// - EchoCanceller::process(): the DTLN stage and the residual post-filter on the (delayed) pair;
//   the result has min(mic, speaker) samples. An error's text is the debug rendering of the
//   canceller error ("OrtError(...)", "MissingOutput(\"Identity_1\")"); the joiner logs
//   "aec_failed" with it. The residual-gain memory lives inside the canceller: reset() zeroes the
//   recurrent states and the three sliding blocks and empties it.
#pragma once

#include "runtime/expected.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace audio_actual {

class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;
    virtual qrt::Expected<std::vector<float>, std::string> process(std::span<const float> mic,
                                                                   std::span<const float> speaker) = 0;
    virtual void reset() = 0;
};

struct AlignedPair {
    std::vector<float> mic;
    std::vector<float> speaker;
    bool alignment_changed = false;
};

class AlignmentProbe {
public:
    virtual ~AlignmentProbe() = default;
    virtual AlignedPair align(std::span<const float> mic, std::span<const float> speaker) = 0;
};

class EchoHooks {
public:
    virtual ~EchoHooks() = default;
    virtual std::unique_ptr<EchoCanceller> build_echo_canceller() = 0;
    virtual std::unique_ptr<AlignmentProbe> build_sync_probe(std::uint32_t sample_rate) = 0;
};

} // namespace audio_actual
