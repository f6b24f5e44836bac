/*
 * Drives a RecorderState directly, with no thread or capture stream, and judges it by its return
 * values, the log records and what a fake engine counted. The state tests fill a RecorderSetup,
 * move it into the state together with any engine or backup writers, feed live or filler frames or
 * notices, and call finish() where the report or the files matter. A full frame is 1,920 samples
 * per side at 16 kHz, or 0.12 s, and most expected numbers derive from that. The last two tests
 * check the plain report and info structs.
 */
#include "quelto_audio/recorder_state.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"
#include "testing/rig.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <sys/resource.h>

namespace fs = std::filesystem;
using quelto_audio::OutputChanged;
using quelto_audio::RecorderSetup;
using quelto_audio::RecorderState;
using quelto_audio::Reopen;

namespace {

// An in-process canceller that halves the microphone and counts what happens to it.
struct EngineLog {
    // The counters live outside the engine so that they can be read after the state has destroyed
    // it.
    int process_calls = 0;
    int resets = 0;
    bool released = false;
};

class HalvingEngine final : public quelto_audio::EchoEngine {
public:
    explicit HalvingEngine(EngineLog& log) : m_log(log) {}
    // Lets a test see the moment at which the state lets go of its engine.
    ~HalvingEngine() override { m_log.released = true; }
    std::vector<float> process(std::span<const float> mic, std::span<const float>) override {
        ++m_log.process_calls;
        std::vector<float> out(mic.begin(), mic.end());
        // Halving makes the engine's output easy to tell from the other sources: 0.01 in gives
        // 0.005 out, against 0.01 raw and 0.0001 from the DTLN lane.
        for (float& x : out) x *= 0.5f;
        return out;
    }
    void reset() override { ++m_log.resets; }

private:
    // The destructor writes through this reference, so a test must declare its EngineLog before
    // the state that owns the engine.
    EngineLog& m_log;
};

// Pair i takes bytes 4i to 4i+3, the left sample first and its low byte first. The cast restores
// the sign: bytes FF FF make 65,535, which becomes -1.
std::int16_t left(const std::vector<std::uint8_t>& payload, std::size_t i) {
    return static_cast<std::int16_t>(payload[4 * i] | (payload[4 * i + 1] << 8));
}
// Two bytes after the left sample: for the last pair, i = 1919, these are bytes 7,678 and 7,679 of
// 7,680.
std::int16_t right(const std::vector<std::uint8_t>& payload, std::size_t i) {
    return static_cast<std::int16_t>(payload[4 * i + 2] | (payload[4 * i + 3] << 8));
}

// Gives -1 for a file that cannot be opened, so a missing backup is told apart from a valid one
// holding 0 frames.
sf_count_t wav_frames(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

// Quiet near end, loud far end: the gate mutes it whenever it runs.
const std::vector<float> raw(1920, 0.01f), speaker(1920, 0.1f), dtln(1920, 0.0001f);
const std::vector<float> silence(1920, 0.0f);

} // namespace

// The fields up to dtln set up the case and the rest are expectations. A null headphone means that
// it is not known whether headphones are in use.
struct SourceCase {
    const char* name;
    bool echo_control;
    std::optional<bool> headphone;
    bool engine;
    bool dtln;
    bool engine_runs;
    float left_sample; // the first processed sample on the page (before any gating)
    bool gate_runs;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class ProcessedSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ProcessedSource, PicksTheCancellerAndGatesOnlyItsOutput) {
    const auto& c = GetParam();
    EngineLog log;
    RecorderSetup setup;
    setup.echo_control = c.echo_control;
    setup.headphone = c.headphone;
    if (c.engine) setup.engine = std::make_unique<HalvingEngine>(log);
    RecorderState state(std::move(setup));
    RecorderState::Frame frame{raw, speaker, std::nullopt};
    if (c.dtln) frame.dtln = dtln;
    const auto out = state.live_frame(frame, false);

    EXPECT_EQ(log.process_calls, c.engine_runs ? 1 : 0);
    ASSERT_EQ(out.payload.size(), 1920u * 4u);
    // The ungated lane must keep its value from the first sample to the last. A gated frame is
    // judged by its last sample, which must be muted to 0.
    if (!c.gate_runs) {
        EXPECT_EQ(left(out.payload, 0), quelto_audio::to_pcm16(c.left_sample));
    }
    // The speaker side goes out unchanged whichever source the left side uses.
    EXPECT_EQ(right(out.payload, 0), quelto_audio::to_pcm16(0.1f));
    EXPECT_EQ(left(out.payload, 1919), c.gate_runs ? 0 : quelto_audio::to_pcm16(c.left_sample));
    EXPECT_TRUE(out.speaker_heard);
    const auto report = state.finish(std::nullopt, std::nullopt);
    // The gate counts sub-frames of 320 samples, so a 1,920-sample frame gives 6, and 0 shows that
    // the gate never ran.
    EXPECT_EQ(report.frames_total, c.gate_runs ? 6u : 0u);
    EXPECT_DOUBLE_EQ(report.seconds, 0.12);
}

// Together the cases fix the order of choice: the engine first, unless headphones are on or echo
// control is off, then DTLN, then raw. The gate runs only on a canceller's output, with echo
// control on and no headphones.
INSTANTIATE_TEST_SUITE_P(
    Recorder, ProcessedSource,
    ::testing::Values(
        SourceCase{"engine_wins_over_dtln", true, std::nullopt, true, true, true, 0.005f, true},
        SourceCase{"dtln_lane", true, false, false, true, false, 0.0001f, true},
        SourceCase{"raw_is_never_gated", true, std::nullopt, false, false, false, 0.01f, false},
        SourceCase{"headphones_skip_engine_and_gate_but_use_dtln", true, true, true, true, false, 0.0001f, false},
        SourceCase{"headphones_without_dtln_give_raw", true, true, true, false, false, 0.01f, false},
        SourceCase{"echo_off_uses_dtln_ungated", false, std::nullopt, true, true, false, 0.0001f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecorderState, EmptySideSendsEmptyPayloadAndWritesNothing) {
    testkit::TempDir dir;
    RecorderSetup setup;
    // If the writers could not be opened, std::get throws and the test fails here. Passing true
    // adds mic_raw.wav to the two other files.
    setup.backups = std::get<quelto_audio::BackupWriters>(quelto_audio::BackupWriters::open(dir.path(), true));
    RecorderState state(std::move(setup));
    // The payload is as long as the shorter side, so an empty speaker leaves nothing to send even
    // with 1,920 microphone samples.
    const auto out = state.live_frame({raw, {}, std::nullopt}, false);
    EXPECT_TRUE(out.payload.empty());
    EXPECT_FALSE(out.speaker_heard) << "an empty speaker slice is not heard";
    EXPECT_EQ(state.samples_out(), 0u);
    state.finish(dir.path(), std::nullopt);
    // Zero, and not -1, means that each file exists with a readable header but no samples.
    for (const char* name : {"mic_raw.wav", "mic.wav", "room.wav"}) EXPECT_EQ(wav_frames(dir / name), 0) << name;
}

TEST(RecorderState, NoticesResetTheEngineAndChooseTheCapturesEchoFlag) {
    EngineLog log;
    RecorderSetup with_engine;
    with_engine.engine = std::make_unique<HalvingEngine>(log);
    RecorderState engine_state(std::move(with_engine));
    qlog::Capture logs;
    // The return value tells whether the capture should run its own DTLN canceller, which an
    // engine rules out whatever the output is.
    EXPECT_FALSE(engine_state.notice(OutputChanged{true}));
    EXPECT_FALSE(engine_state.notice(OutputChanged{std::nullopt})) << "an engine keeps DTLN off";
    EXPECT_FALSE(engine_state.notice(Reopen{}));
    engine_state.lane_reopened();
    // Two output changes, one reopen request and one reopened lane each reset the engine once.
    EXPECT_EQ(log.resets, 4);
    const auto changed = logs.with_message(quelto_audio::msg_new_default_output);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].field("headphone"), "true");
    EXPECT_EQ(changed[0].field("echo_control"), "false");
    EXPECT_EQ(changed[1].field("headphone"), "none");
    // The logged flag says that echo control applies to this output, so it can be true although
    // notice() returned false because of the engine.
    EXPECT_EQ(changed[1].field("echo_control"), "true") << "absent counts like false";
    EXPECT_EQ(logs.count(quelto_audio::msg_reopening_system_audio), 1u);

    RecorderState plain(RecorderSetup{});
    // With no engine and no headphones reported, echo control is left to DTLN.
    EXPECT_TRUE(plain.notice(Reopen{}));
    EXPECT_FALSE(plain.notice(OutputChanged{true}));
    EXPECT_FALSE(plain.notice(Reopen{})) << "headphones from the last change still count";
    EXPECT_TRUE(plain.notice(OutputChanged{false}));

    RecorderSetup off;
    off.echo_control = false;
    RecorderState echo_off(std::move(off));
    // With echo control off the answer stays false, even for an output known not to be headphones.
    EXPECT_FALSE(echo_off.notice(Reopen{}));
    EXPECT_FALSE(echo_off.notice(OutputChanged{false}));
}

TEST(RecorderState, SilenceWatchFiresOnceOnLiveFramesOnly) {
    RecorderSetup setup;
    setup.mic_device = "TestMic";
    RecorderState state(std::move(setup));
    qlog::Capture logs;
    // The quiet frame still has a loud speaker side, so sound from the far end must not pass for a
    // working microphone.
    const RecorderState::Frame loud{raw, speaker, std::nullopt}, quiet{silence, speaker, std::nullopt};
    // Filler frames never arm the watch.
    state.filler_frame(loud);
    // Thirty silent frames would be enough to fire an armed watch, so this shows that the loud
    // filler did not arm it.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(state.live_frame(quiet, false).mic_stuck);
    // A live frame with sound arms it; 25 silent frames are 48,000 samples.
    state.live_frame(loud, false);
    // 24 frames are 46,080 samples, just below the limit of 48,000 (3 s), so the next silent live
    // frame is the one that fires.
    for (int i = 0; i < 24; ++i) {
        EXPECT_FALSE(state.live_frame(quiet, false).mic_stuck);
        // Were fillers counted, the 25th silent frame would come in the 13th round and fail the
        // check above.
        state.filler_frame(quiet); // fillers do not count
    }
    EXPECT_FALSE(state.trouble(false));
    EXPECT_TRUE(state.live_frame(quiet, false).mic_stuck);
    EXPECT_TRUE(state.trouble(false));
    // Continued silence does not fire again, though it lasts longer than another full limit.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(state.live_frame(quiet, false).mic_stuck);
    const auto stuck = logs.with_message(quelto_audio::msg_mic_stuck);
    ASSERT_EQ(stuck.size(), 1u);
    EXPECT_EQ(stuck[0].level, qlog::Level::warn);
    EXPECT_EQ(stuck[0].field("device"), "TestMic");
    // Sound again clears the trouble; a failed microphone lane is trouble by itself and
    // keeps the watch from counting.
    state.live_frame(loud, false);
    EXPECT_FALSE(state.trouble(false));
    EXPECT_TRUE(state.trouble(true));
    // The loud frame has armed the watch again, so 25 silent frames would fire it if the failed
    // lane, passed as true, did not hold it back.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(state.live_frame(quiet, true).mic_stuck);
}

TEST(RecorderState, BackupWriteFailureDropsAllWritersAndFramesGoOn) {
    testkit::TempDir dir;
    RecorderSetup setup;
    setup.backups = std::get<quelto_audio::BackupWriters>(quelto_audio::BackupWriters::open(dir.path(), false));
    RecorderState state(std::move(setup));
    qlog::Capture logs;

    // Files may not grow past 10,000 bytes for a moment: the third frame's write fails.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit just returns an error.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::size_t> payloads;
    // Each mono file grows by 3,840 bytes per frame: two frames fit under 10,000, the third would
    // reach 11,520 plus the header. The limit covers the whole process, so sizes are only
    // collected here and checked once it is lifted.
    for (int i = 0; i < 5; ++i) payloads.push_back(state.live_frame({raw, speaker, std::nullopt}, false).payload.size());
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Restored after the limit, so that no write can meet the default action while the limit is
    // still low.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(payloads, std::vector<std::size_t>(5, 7680u)) << "the page still gets every frame";
    EXPECT_FALSE(state.has_backups());
    const auto failed = logs.with_message(quelto_audio::msg_backup_write_failed);
    // One record for five frames: once the writers are dropped, later frames try no write.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].field("error").has_value());
    const auto report = state.finish(dir.path(), std::nullopt);
    EXPECT_EQ(report.backup_dir, dir.path()) << "the report still names the folder";
    EXPECT_DOUBLE_EQ(report.seconds, 0.6);
    EXPECT_GE(wav_frames(dir / "mic.wav"), 2 * 1920) << "what was written stays playable";
}

TEST(RecorderState, FinishReleasesTheEngineAndReports) {
    testkit::TempDir dir;
    EngineLog log;
    RecorderSetup setup;
    setup.engine = std::make_unique<HalvingEngine>(log);
    setup.backups = std::get<quelto_audio::BackupWriters>(quelto_audio::BackupWriters::open(dir.path(), true));
    RecorderState state(std::move(setup));
    for (int i = 0; i < 3; ++i) state.live_frame({raw, speaker, std::nullopt}, false);
    // The speaker side is shorter, so only 100 pairs of this frame are used.
    state.live_frame({raw, std::vector<float>(100, 0.1f), std::nullopt}, false);
    const auto report = state.finish(dir.path(), std::string("capture stream ended"));
    // The state is still in scope, so it was finish() that destroyed the engine, not the state's
    // destructor.
    EXPECT_TRUE(log.released);
    EXPECT_EQ(report.error, "capture stream ended");
    EXPECT_DOUBLE_EQ(report.seconds, (3.0 * 1920 + 100) / 16000.0);
    // Three full frames give 18 sub-frames, and the 100 leftover samples count as one more, 19 in
    // all.
    EXPECT_EQ(report.frames_total, 3u * 6u + 1u);
    EXPECT_EQ(report.frames_gated, report.frames_total);
    EXPECT_DOUBLE_EQ(report.gated_share(), 1.0);
    // The raw microphone file is cut to the common length too, so all three hold 5,860 samples.
    for (const char* name : {"mic_raw.wav", "mic.wav", "room.wav"})
        EXPECT_EQ(wav_frames(dir / name), 3 * 1920 + 100) << name;
}

TEST(RecordingReport, GatedShareIsZeroWithoutGatedFrames) {
    quelto_audio::RecordingReport empty;
    // With no sub-frames the share must be 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(empty.gated_share(), 0.0);
    EXPECT_FALSE(empty.backup_dir);
    EXPECT_FALSE(empty.error);
    quelto_audio::RecordingReport some;
    some.frames_total = 8;
    some.frames_gated = 2;
    EXPECT_DOUBLE_EQ(some.gated_share(), 0.25);
}

TEST(RecordingInfo, AlwaysSixteenKilohertzStereo) {
    // Only the name is set, so the rate and channel count checked below are the struct's defaults.
    const quelto_audio::RecordingInfo info{.mic_name = "TestMic"};
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.channels, 2u);
}
