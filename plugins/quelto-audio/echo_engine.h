// The in-process echo canceller that the recorder loop may run instead of the capture's
// built-in one, and the error value of the canceller pieces.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelto_audio {

// An error with an optional cause. Only `message` is shown to the page and in log fields.
struct EngineError {
    std::string message;
    std::optional<std::string> cause;
};

// Used by one task at a time (the recorder loop), possibly from different threads.
class EchoEngine {
public:
    virtual ~EchoEngine() = default;

    // Processed microphone for the given microphone and far-end (system audio) samples at
    // 16 kHz. The length may differ from the microphone's.
    virtual std::vector<float> process(std::span<const float> mic, std::span<const float> far) = 0;

    // Forgets what the canceller learned and everything it holds queued.
    virtual void reset() = 0;
};

} // namespace quelto_audio
