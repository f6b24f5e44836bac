// Plain records handed between the recording pieces and the command dispatcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quelto_audio {

inline constexpr std::uint32_t recording_sample_rate = 16000;
inline constexpr std::uint8_t recording_channels = 2;

// Result of audio_start: written to the page as {"sample_rate", "channels", "mic_name"}.
struct RecordingInfo {
    std::uint32_t sample_rate = recording_sample_rate;
    std::uint8_t channels = recording_channels;
    std::string mic_name;
};

// What the recorder loop hands back when it ends. Default-constructed it is the empty report
// used when no report can be had.
struct RecordingReport {
    std::optional<std::filesystem::path> backup_dir;
    std::optional<std::string> error; // why the loop ended early; absent after a normal stop
    double seconds = 0.0;             // stereo sample pairs sent to the page / 16000
    std::uint64_t frames_total = 0;   // 20 ms sub-frames that went through the echo gate
    std::uint64_t frames_gated = 0;   // of these, the muted ones

    // Share of muted sub-frames; 0.0 when none went through the gate.
    double gated_share() const {
        return frames_total == 0 ? 0.0
                                 : static_cast<double>(frames_gated) /
                                       static_cast<double>(frames_total);
    }
};

} // namespace quelto_audio
