// WAV backups of a recording: 16 kHz, mono, 16-bit PCM files written by the recorder loop.
// The header is rewritten after every write, so a process that dies mid-recording leaves
// playable files. Used from one task at a time; no internal locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct sf_private_tag;

namespace quelto_audio {

class WavWriter {
public:
    // Creates a new file (an existing one is never overwritten). The error is the operating
    // system's text for file-system failures, otherwise the WAV library's.
    static std::variant<WavWriter, std::string> create(const std::filesystem::path& path);

    // Appends the samples, each converted by to_pcm16. Gives the error text on failure.
    std::optional<std::string> write(std::span<const float> samples);

    // Writes the final header and closes the file; later calls do nothing.
    std::optional<std::string> finalize();

    std::uint64_t frames_written() const { return m_frames; }
    const std::filesystem::path& path() const { return m_path; }

private:
    struct Closer {
        void operator()(sf_private_tag* file) const;
    };
    WavWriter(std::filesystem::path path, sf_private_tag* file);

    std::filesystem::path m_path;
    std::unique_ptr<sf_private_tag, Closer> m_file;
    std::vector<std::int16_t> m_pcm; // reused conversion buffer
    std::uint64_t m_frames = 0;
};

// The recording's backup files: "mic_raw.wav" (optional), "mic.wav" and "room.wav".
struct BackupWriters {
    std::optional<WavWriter> mic_raw;
    std::optional<WavWriter> mic;
    std::optional<WavWriter> room;

    // Creates "mic_raw.wav" (only with keep_raw_mic), "mic.wav", "room.wav" in this order.
    // On failure the files created so far are closed as empty WAV files.
    static std::variant<BackupWriters, std::string> open(const std::filesystem::path& dir,
                                                         bool keep_raw_mic);

    // One frame: mic_raw gets the raw microphone's first min(raw, m) samples, mic and room
    // the first m = min(processed, speaker) samples. Stops at the first failure and gives
    // its text.
    std::optional<std::string> write(std::span<const float> raw, std::span<const float> processed,
                                     std::span<const float> speaker);

    // Final headers in the order mic, room, mic_raw; errors are ignored.
    void finalize();
};

} // namespace quelto_audio
