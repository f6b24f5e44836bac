/*
 * Checks the WAV backup writers on real files: each test works in its own temporary directory,
 * drives WavWriter or BackupWriters, then inspects what is on disk or the error text. Writer calls
 * return an optional error, so ASSERT_FALSE on them means success. The kill test starts this same
 * binary again with a flag and a path, so the program's entry point must handle that flag.
 */
#include "quelto_audio/wav_backup.h"

#include "quelto_audio/pcm.h"
#include "testing/rig.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using quelto_audio::BackupWriters;
using quelto_audio::WavWriter;

extern char** environ;

namespace {

struct WavContent {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<std::int16_t> samples;
};

// EXPECT is used because ASSERT macros need a void function. A file that cannot be opened gives
// rate 0 and no samples.
WavContent read_wav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) return {};
    WavContent c{info.samplerate, info.channels, info.format, {}};
    // Frames equal samples only with one channel; sf_read_short counts single samples, not frames.
    c.samples.resize(static_cast<std::size_t>(info.frames));
    sf_read_short(f, c.samples.data(), info.frames);
    sf_close(f);
    return c;
}

// ADD_FAILURE only records the text; std::get then throws std::bad_variant_access because the
// variant holds a string, so the caller never gets a writer.
WavWriter create(const fs::path& path) {
    auto made = WavWriter::create(path);
    if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
    return std::move(std::get<WavWriter>(made));
}

BackupWriters open_writers(const fs::path& dir, bool keep_raw) {
    auto made = BackupWriters::open(dir, keep_raw);
    if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
    return std::move(std::get<BackupWriters>(made));
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

} // namespace

TEST(WavWriter, Writes16kMonoPcm16WithOurConversion) {
    testkit::TempDir dir;
    auto writer = create(dir / "a.wav");
    // 0.99999, 0.00002 and -0.99999 show truncation: rounding would give 32767, 1, -32767.
    const std::vector<float> samples{0.99999f, -1.0f, 1.5f, 0.00002f, -0.99999f, 0.0f};
    ASSERT_FALSE(writer.write(samples));
    ASSERT_FALSE(writer.write(std::vector<float>{0.25f}));
    ASSERT_FALSE(writer.finalize());
    const auto wav = read_wav(dir / "a.wav");
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The values follow from scaling by 32767 and cutting toward zero: 0.99999 gives 32766.67,
    // stored as 32766, and 0.25 gives 8191.75, stored as 8191. 1.5 is clamped to 32767. The last
    // value comes from the second write, so it also proves appending.
    const std::vector<std::int16_t> want{32766, -32767, 32767, 0, -32766, 0, 8191};
    EXPECT_EQ(wav.samples, want);
}

TEST(WavWriter, NeverOverwritesAndReportsTheOsError) {
    testkit::TempDir dir;
    testkit::write_file(dir / "taken.wav", "keep me");
    auto made = WavWriter::create(dir / "taken.wav");
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), std::strerror(EEXIST));
    EXPECT_EQ(testkit::read_file(dir / "taken.wav"), "keep me");

    made = WavWriter::create(dir / "missing" / "a.wav");
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), std::strerror(ENOENT));
}

TEST(WavWriter, HeaderIsCurrentWhenTheProcessIsKilled) {
    testkit::TempDir dir;
    const fs::path path = dir / "crash.wav";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--wav-crash-child", target = path.string();
    char* argv[] = {self.data(), flag.data(), target.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // SIGKILL cannot be caught, so the child runs no destructor or finalize after it; the header
    // on disk must come from updates made while writing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The data chunk's size in the header matches the bytes on disk.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 44u);
    // A 12-byte RIFF header and a 24-byte fmt chunk put the data tag at 36, its size at 40 and the
    // samples at 44.
    ASSERT_EQ(std::string(bytes.data() + 36, 4), "data");
    std::uint32_t data_size = 0;
    std::memcpy(&data_size, bytes.data() + 40, 4);
    EXPECT_EQ(data_size, bytes.size() - 44);

    const auto wav = read_wav(path);
    ASSERT_EQ(wav.samples.size(), 25u * 1920u) << "every frame written before the kill";
    // The expected ramp repeats every 2000 samples, and 997 shares no factor with 2000, so each
    // check lands on a different point of it. Sample 2991, for example, must be to_pcm16(991 /
    // 2000).
    for (std::size_t i = 0; i < wav.samples.size(); i += 997) {
        const float x = static_cast<float>(i % 2000) / 2000.0f;
        ASSERT_EQ(wav.samples[i], quelto_audio::to_pcm16(x)) << "sample " << i;
    }
}

TEST(BackupWriters, CreatesMicAndRoomOnlyWithoutRawMic) {
    testkit::TempDir dir;
    auto writers = open_writers(dir.path(), false);
    writers.finalize();
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"mic.wav", "room.wav"}));
}

// The first call has lengths 2, 5, 3, so m is 3 and mic_raw gets 2. The second has 8, 4, 6, so m
// is 4 and mic_raw gets 4. Mic and room total 7 but mic_raw 6, because a short raw side is not
// padded.
TEST(BackupWriters, SlicesOfDifferentLengths) {
    testkit::TempDir dir;
    auto writers = open_writers(dir.path(), true);
    // m = min(processed, speaker) = 3; mic_raw gets min(raw, m).
    ASSERT_FALSE(writers.write(std::vector<float>{0.1f, 0.1f}, std::vector<float>(5, 0.2f),
                               std::vector<float>(3, 0.3f)));
    ASSERT_FALSE(writers.write(std::vector<float>(8, 0.1f), std::vector<float>(4, 0.2f),
                               std::vector<float>(6, 0.3f)));
    // An empty side writes nothing anywhere.
    ASSERT_FALSE(writers.write(std::vector<float>(8, 0.1f), {}, std::vector<float>(6, 0.3f)));
    writers.finalize();
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"mic_raw.wav", "mic.wav", "room.wav"}));
    EXPECT_EQ(read_wav(dir / "mic_raw.wav").samples.size(), 2u + 4u);
    // A different constant per input shows that mic got the processed samples and room the
    // speaker's.
    EXPECT_EQ(read_wav(dir / "mic.wav").samples,
              std::vector<std::int16_t>(7, quelto_audio::to_pcm16(0.2f)));
    EXPECT_EQ(read_wav(dir / "room.wav").samples,
              std::vector<std::int16_t>(7, quelto_audio::to_pcm16(0.3f)));
}

TEST(BackupWriters, FailureLeavesEarlierFilesAsEmptyWavs) {
    testkit::TempDir dir;
    // O_EXCL refuses an existing name of any type, so a directory is enough to cause EEXIST.
    fs::create_directory(dir / "room.wav"); // the third file cannot be created
    auto made = BackupWriters::open(dir.path(), true);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), std::strerror(EEXIST));
    for (const char* name : {"mic_raw.wav", "mic.wav"}) {
        const auto wav = read_wav(dir / name);
        EXPECT_EQ(wav.rate, 16000) << name;
        EXPECT_TRUE(wav.samples.empty()) << name;
    }
}
