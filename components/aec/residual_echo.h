// The linear post-filter after the DTLN stage: measures how much of the (aligned) speaker
// signal is still in the canceller's output and subtracts a scaled copy of it.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace aec {

// The post-filter's memory: the last smoothed gain. Empty after every build, reset or drop
// of the canceller and after every change of the reference alignment.
struct ResidualGain {
    std::optional<float> gain;
    void clear() { gain.reset(); }
};

// y: the canceller's output (n samples); x: the speaker lane as the canceller saw it (its
// first n samples are used). Silent or uncorrelated input comes back unchanged. The output
// is clamped to [-1, 1]. Never fails.
std::vector<float> subtract_residual_echo(std::span<const float> y, std::span<const float> x,
                                          ResidualGain& memory);

} // namespace aec
