/*
 * Writes float audio to WAV files through libsndfile and feeds up to three of them for one
 * recording. BackupWriters::open creates the files, write passes length-limited slices to the
 * writers that exist, and finalize closes them. WavWriter's unique_ptr owns the library handle, so
 * a writer dropped without finalize still closes its file.
 */
#include "quelto_audio/wav_backup.h"

#include "quelto_audio/pcm.h"
#include "quelto_audio/recording_strings.h"
#include "quelto_audio/recording_types.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

// The header forward-declares sf_private_tag instead of including sndfile.h; this stops the build
// if the library's SNDFILE is another type.
static_assert(std::is_same_v<SNDFILE, sf_private_tag>);

namespace quelto_audio {

void WavWriter::Closer::operator()(sf_private_tag* file) const { sf_close(file); }

WavWriter::WavWriter(std::filesystem::path path, sf_private_tag* file)
    : m_path(std::move(path)), m_file(file) {}

std::variant<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path) {
    // O_EXCL makes the existence check and the creation one step, so nothing can take the name in
    // between.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::string(std::strerror(errno));

    SF_INFO info{};
    info.samplerate = static_cast<int>(recording_sample_rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    // With close_desc set the library closes the descriptor itself, also on failure.
    if (file == nullptr) return std::string(sf_strerror(nullptr));
    // Rewrite the header after every write so a killed process leaves playable files.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return WavWriter(path, file);
}

std::optional<std::string> WavWriter::write(std::span<const float> samples) {
    if (!m_file) return std::string("the file is already closed");
    if (samples.empty()) return std::nullopt;
    m_pcm.resize(samples.size());
    to_pcm16(samples, m_pcm);
    const auto count = static_cast<sf_count_t>(m_pcm.size());
    const sf_count_t written = sf_write_short(m_file.get(), m_pcm.data(), count);
    // Counted before the error check, so a short write still adds the samples the library took.
    // With one channel, samples and frames are the same number.
    if (written > 0) m_frames += static_cast<std::uint64_t>(written);
    if (written != count) return std::string(sf_strerror(m_file.get()));
    return std::nullopt;
}

std::optional<std::string> WavWriter::finalize() {
    if (!m_file) return std::nullopt;
    // release() empties m_file, so Closer cannot close the handle again and a later write reports
    // a closed file. The handle is gone after sf_close, hence the error text comes from the return
    // code.
    const int rc = sf_close(m_file.release());
    if (rc != 0) return std::string(sf_error_number(rc));
    return std::nullopt;
}

std::variant<BackupWriters, std::string> BackupWriters::open(const std::filesystem::path& dir,
                                                             bool keep_raw_mic) {
    // An early return destroys this local, which closes the writers already made. Their files stay
    // on disk, so another open in the same directory meets EEXIST.
    BackupWriters writers;
    auto make = [&dir](std::string_view name, std::optional<WavWriter>& slot)
        -> std::optional<std::string> {
        auto made = WavWriter::create(dir / name);
        if (auto* error = std::get_if<std::string>(&made)) return *error;
        slot.emplace(std::move(std::get<WavWriter>(made)));
        return std::nullopt;
    };
    if (keep_raw_mic) {
        if (auto error = make(wav_mic_raw, writers.mic_raw)) return *error;
    }
    if (auto error = make(wav_mic, writers.mic)) return *error;
    if (auto error = make(wav_room, writers.room)) return *error;
    return writers;
}

std::optional<std::string> BackupWriters::write(std::span<const float> raw,
                                                std::span<const float> processed,
                                                std::span<const float> speaker) {
    const std::size_t m = std::min(processed.size(), speaker.size());
    if (mic_raw) {
        if (auto error = mic_raw->write(raw.first(std::min(raw.size(), m)))) return error;
    }
    if (mic) {
        if (auto error = mic->write(processed.first(m))) return error;
    }
    if (room) {
        if (auto error = room->write(speaker.first(m))) return error;
    }
    return std::nullopt;
}

void BackupWriters::finalize() {
    // The slots stay filled after closing, so a later write returns the closed-file error instead
    // of skipping them.
    for (auto* writer : {&mic, &room, &mic_raw}) {
        if (*writer) (void)(*writer)->finalize();
    }
}

} // namespace quelto_audio
