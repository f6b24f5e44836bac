// Whole recordings against the rig's PulseAudio: the test microphone ("TestMic", fed through
// "micsink") and the speaker sink "spk".
#include "quelto_audio/device_reactions.h"
#include "log/log.h"
#include "quelto_audio/permissions.h"
#include "quelto_audio/recording.h"
#include "quelto_audio/recording_strings.h"
#include "recording_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace recording_test;
namespace fs = std::filesystem;
using quelto_audio::RecordingReport;

constexpr std::size_t frame_bytes = 1920 * 4;

std::unique_ptr<quelto_audio::Recording> start_ok(const quelto_audio::RecordingContext& context,
                                                  std::shared_ptr<quelto_audio::FrameSink> sink,
                                                  std::optional<std::string> mic = std::nullopt,
                                                  std::optional<bool> echo = std::nullopt,
                                                  quelto_audio::RecordingInfo* info = nullptr) {
    auto started = quelto_audio::start_recording(context, std::move(sink), std::move(mic), echo);
    if (auto* error = std::get_if<std::string>(&started)) {
        ADD_FAILURE() << "start failed: " << *error;
        return nullptr;
    }
    auto& ok = std::get<quelto_audio::StartedRecording>(started);
    if (info) *info = ok.info;
    return std::move(ok.recording);
}

std::vector<fs::path> folders_in(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_PULSE();
        if (testkit::run({"sh", "-c", "command -v sox && command -v paplay"}).status != 0)
            GTEST_SKIP() << "sox or paplay is not installed";
    }

    testkit::TempDir m_dir;
    fs::path data_dir() const { return m_dir / "quelto"; }
};

struct LaneCase {
    const char* name;
    bool keep_raw_mic;
    std::optional<bool> echo_control;
    bool speech_near_end; // espeak-ng speech on the microphone instead of a 440 Hz tone
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

class RecordingLanes : public RecordingTest, public ::testing::WithParamInterface<LaneCase> {};

double mean_square(const std::vector<float>& signal) {
    double sum = 0.0;
    for (float x : signal) sum += static_cast<double>(x) * x;
    return signal.empty() ? 0.0 : sum / static_cast<double>(signal.size());
}

// One channel of the payloads as the 16-bit samples that were sent.
std::vector<std::int16_t> pcm_channel(const std::vector<std::vector<std::uint8_t>>& frames, int channel) {
    std::vector<std::int16_t> out;
    for (const auto& bytes : frames)
        for (std::size_t i = static_cast<std::size_t>(channel) * 2; i + 1 < bytes.size(); i += 4)
            out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

// Frames of 1,920 stereo pairs about every 120 ms, the processed microphone on the left and the
// speaker sink's 1 kHz on the right; the stop's seconds match the frames and the backups, and
// the backups hold exactly what the page got.
//
// With echo control on, the canceller and the echo gate sit on the left lane. A steady pure
// tone is no near-end talk to them: the canceller takes it out almost wholly (about 55 dB) and
// the gate, hearing the far end, mutes the rest. So that case speaks into the microphone, which
// the canceller keeps and the gate lets through, and the 440 Hz check is for echo control off.
TEST_P(RecordingLanes, FramesCarryBothLanesAndBackupsMatchTheReport) {
    const LaneCase& param = GetParam();
    std::filesystem::path near_end;
    if (param.speech_near_end) {
        // Both feeds play far longer than the recording needs, whenever it starts.
        const auto speech = make_speech(m_dir, 60);
        if (!speech) GTEST_SKIP() << "espeak-ng or sox could not make speech";
        near_end = *speech;
    } else {
        near_end = make_tone(m_dir, 440, 60);
    }
    auto mic_feed = play(near_end, "micsink");
    auto speaker_tone = play(make_tone(m_dir, 1000, 60, 0.3), "spk");
    ASSERT_TRUE(wait_for_players({"micsink", "spk"}, 30s));
    auto sink = std::make_shared<CollectingSink>();

    const auto started_at = Clock::now();
    quelto_audio::RecordingInfo info;
    auto recording = start_ok(context_for(data_dir(), param.keep_raw_mic), sink, std::nullopt, param.echo_control, &info);
    ASSERT_TRUE(recording);
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.mic_name, "TestMic");

    ASSERT_TRUE(sink->wait_for_frames(1, 30s));
    std::cout << "first frame " << std::chrono::duration_cast<std::chrono::milliseconds>(sink->times()[0] - started_at).count()
              << " ms after the start\n";
    ASSERT_TRUE(sink->wait_for_frames(60, 30s)); // 7.2 s of audio

    const auto stop_at = Clock::now();
    const RecordingReport report = quelto_audio::finish_recording(*recording);
    std::cout << "stop answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at).count() << " ms\n";

    const auto frames = sink->frames();
    std::size_t pairs = 0;
    for (const auto& f : frames) {
        EXPECT_EQ(f.size(), frame_bytes);
        pairs += f.size() / 4;
    }
    // Frames of 120 ms come at the audio's pace, neither in bursts nor slower; the band leaves
    // room for a loaded machine's scheduling jitter at both ends of the span.
    const auto times = sink->times();
    const double mean_ms =
        std::chrono::duration<double, std::milli>(times.back() - times[10]).count() / static_cast<double>(times.size() - 11);
    std::cout << "mean frame interval " << mean_ms << " ms over " << times.size() - 11 << " frames\n";
    EXPECT_GT(mean_ms, 80.0);
    EXPECT_LT(mean_ms, 180.0);

    // Skip the first seconds: the idle null sinks start late.
    const auto left = channel_of(frames, 30, 0);
    const auto right = channel_of(frames, 30, 1);
    EXPECT_GT(tone_power(right, 1000), 20 * tone_power(right, 440)) << "right: speaker tone";
    EXPECT_GT(tone_power(right, 1000), 1e-4);
    std::cout << "left: mean square " << mean_square(left) << ", 440 Hz " << tone_power(left, 440) << "; gated "
              << report.frames_gated << " of " << report.frames_total << " sub-frames\n";

    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_DOUBLE_EQ(report.seconds, static_cast<double>(pairs) / 16000.0);
    EXPECT_LE(report.frames_gated, report.frames_total);
    if (param.echo_control == false) {
        EXPECT_GT(tone_power(left, 440), 20 * tone_power(left, 1000)) << "left: microphone tone";
        EXPECT_GT(tone_power(left, 440), 1e-4);
        EXPECT_EQ(report.frames_total, 0u);
    } else {
        // The speech went through canceller and gate: kept while it is spoken (about -20 dBFS
        // at the source; -40 dB even with every pause muted), muted in pauses while the far
        // end plays. Six 20 ms sub-frames per frame at most: the first frames may come before
        // the canceller has both lanes.
        EXPECT_GT(mean_square(left), 1e-4) << "left: the spoken microphone";
        EXPECT_GT(report.frames_total, 0u);
        EXPECT_LE(report.frames_total, 6 * frames.size());
        EXPECT_GT(report.frames_gated, 0u) << "pauses muted while the far end plays";
        EXPECT_LT(report.frames_gated, report.frames_total) << "the gate let the talk through";
    }

    ASSERT_TRUE(report.backup_dir);
    EXPECT_EQ(report.backup_dir->parent_path(), data_dir() / "recordings");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(*report.backup_dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"mic.wav", "room.wav"};
    if (param.keep_raw_mic) expected = {"mic.wav", "mic_raw.wav", "room.wav"};
    EXPECT_EQ(names, expected);
    for (const auto& name : expected) {
        const WavInfo wav = wav_info(*report.backup_dir / name);
        ASSERT_TRUE(wav.opened) << name;
        EXPECT_EQ(wav.rate, 16000) << name;
        EXPECT_EQ(wav.channels, 1) << name;
        EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;
        EXPECT_EQ(wav.frames, static_cast<std::int64_t>(report.seconds * 16000.0)) << name;
    }
    // The left lane is what the microphone backup holds (processed, gated), the right the room's.
    EXPECT_TRUE(wav_samples(*report.backup_dir / "mic.wav") == pcm_channel(frames, 0)) << "mic.wav is the left lane";
    EXPECT_TRUE(wav_samples(*report.backup_dir / "room.wav") == pcm_channel(frames, 1)) << "room.wav is the right lane";

    // A second finish finds the loop gone: the empty report.
    const RecordingReport again = quelto_audio::finish_recording(*recording);
    EXPECT_FALSE(again.backup_dir);
    EXPECT_EQ(again.seconds, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingLanes,
                         ::testing::Values(LaneCase{"EchoControlDefaultSpeech", false, std::nullopt, true},
                                           LaneCase{"KeepRawMicEchoOff", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Near-end single talk with echo control on, the loudspeaker silent but for faint noise
// (-70 dBFS): the processed microphone keeps the voice within 1 dB of the raw one in every
// second, the first ones included, while the lanes start and the canceller settles.
TEST_F(RecordingTest, NearEndVoiceKeepsItsLevelEverySecond) {
    const auto speech = make_speech(m_dir, 60);
    if (!speech) GTEST_SKIP() << "espeak-ng or sox could not make speech";
    const auto noise = m_dir / "noise.wav";
    // White noise of full-scale amplitude has an RMS of -4.8 dBFS; scaled to -70 dBFS.
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", noise.string(), "synth", "60",
                            "whitenoise", "vol", std::to_string(std::pow(10.0, -70.0 / 20.0) * std::sqrt(3.0))})
                  .status,
              0);
    auto mic_feed = play(*speech, "micsink");
    auto speaker_noise = play(noise, "spk");
    ASSERT_TRUE(wait_for_players({"micsink", "spk"}, 30s));
    auto sink = std::make_shared<CollectingSink>();
    auto recording = start_ok(context_for(data_dir(), true), sink, std::nullopt, true);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(sink->wait_for_frames(100, 60s)); // 12 s of audio
    const RecordingReport report = quelto_audio::finish_recording(*recording);
    ASSERT_TRUE(report.backup_dir);
    const auto raw = wav_samples(*report.backup_dir / "mic_raw.wav");
    const auto out = wav_samples(*report.backup_dir / "mic.wav");
    ASSERT_EQ(raw.size(), out.size());

    auto mean_square_of = [](const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * double(v[i]);
        return sum / double(to - from) / (32768.0 * 32768.0);
    };
    std::string table;
    double worst = 0.0;
    for (std::size_t s = 0; (s + 1) * 16000 <= raw.size(); ++s) {
        const double in = mean_square_of(raw, s * 16000, (s + 1) * 16000);
        if (in < 1e-5) { // no voice in this second (-50 dBFS)
            table += " -";
            continue;
        }
        const double change = 10.0 * std::log10(std::max(mean_square_of(out, s * 16000, (s + 1) * 16000), 1e-12) / in);
        char text[16];
        std::snprintf(text, sizeof text, " %+.1f", change);
        table += text;
        if (std::abs(change) > std::abs(worst)) worst = change;
    }
    std::cout << "[ METRICS  ] near-end level per second, mic.wav against mic_raw.wav (dB):" << table << "; gated "
              << report.frames_gated << " of " << report.frames_total << " sub-frames\n";
    EXPECT_LE(std::abs(worst), 1.0) << "every second of the voice within 1 dB of the raw microphone";
}

// A one-second 1 kHz burst that starts as soon as the recording's stream takes the microphone
// (right after the call) is in the page's frames from its first 20 ms to its last: nothing the
// microphone heard once the capture ran was trimmed while the lanes were paired or lost before
// the first chunk. (On a loaded rig the player may underrun, which splits the burst but delays
// it whole, so its pieces are not counted.)
TEST_F(RecordingTest, BurstStartedAsTheCaptureBeginsIsWhollyInTheFrames) {
    const auto silence = m_dir / "silence.wav";
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", silence.string(), "trim", "0", "60"}).status, 0);
    // Both sinks busy at 20 ms latency, so they render in small blocks, as a sound card would.
    auto mic_idle = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "micsink", silence.string()});
    auto speaker_idle = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "spk", silence.string()});
    ASSERT_TRUE(wait_for_players({"micsink", "spk"}, 30s));
    ASSERT_FALSE(source_is_recorded("mic"));
    const auto burst = make_tone(m_dir, 1000, 1);

    auto sink = std::make_shared<CollectingSink>();
    auto recording = start_ok(context_for(data_dir()), sink, std::nullopt, false);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(testkit::wait_until([] { return source_is_recorded("mic"); }, 30s));
    auto player = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "micsink", burst.string()});
    ASSERT_TRUE(player->wait(30s).has_value()) << "the burst did not finish playing";
    // What the burst left in the server's and the capture's buffers: three more frames.
    ASSERT_TRUE(sink->wait_for_frames(sink->count() + 3, 30s));
    const RecordingReport report = quelto_audio::finish_recording(*recording);
    EXPECT_FALSE(report.error);

    const auto left = channel_of(sink->frames(), 0, 0);
    const ToneSpan burst_heard = tone_span(left, 1000);
    std::cout << "burst: " << burst_heard.sounding << " s in " << burst_heard.pieces << " piece(s), "
              << left.size() / 16000.0 << " s recorded\n";
    // A 20 ms window at each edge (and at a split) may hold only part of it.
    EXPECT_GE(burst_heard.sounding, 0.96) << "the whole second of the burst";
    EXPECT_LE(burst_heard.sounding, 1.1) << "nothing of it twice";
}

// A recording with no data folder runs without backups.
TEST_F(RecordingTest, WithoutDataFolderNoBackups) {
    auto sink = std::make_shared<CollectingSink>();
    auto context = context_for(data_dir());
    context.app_data_dir.reset();
    auto recording = start_ok(context, sink, std::string("Chosen Mic"), false);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(sink->wait_for_frames(3, 15s));
    const auto report = quelto_audio::stop_recording(std::move(recording));
    EXPECT_FALSE(report.backup_dir);
    EXPECT_FALSE(fs::exists(data_dir()));
}

// "micDevice" given: the answer names it, whatever the capture opens.
TEST_F(RecordingTest, MicNameIsTheRequestedDevice) {
    auto sink = std::make_shared<CollectingSink>();
    quelto_audio::RecordingInfo info;
    auto recording = start_ok(context_for(data_dir()), sink, std::string("TestMic"), false, &info);
    ASSERT_TRUE(recording);
    EXPECT_EQ(info.mic_name, "TestMic");
}

// A folder that cannot be created fails the start with "creating <path>".
TEST_F(RecordingTest, BackupFolderThatCannotBeMadeFailsTheStart) {
    testkit::write_file(m_dir / "file", "not a folder");
    auto sink = std::make_shared<CollectingSink>();
    auto started = quelto_audio::start_recording(context_for(m_dir / "file"), sink, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started).rfind("creating " + (m_dir / "file" / "recordings").string(), 0), 0u)
        << std::get<std::string>(started);
    EXPECT_FALSE(quelto_audio::widen_room());
}

// Two recordings in a row get two folders; finishing the first leaves the second's room-widen
// sender in place; widen answers false when nothing runs.
TEST_F(RecordingTest, TwoRecordingsTwoFoldersAndTheWidenSlot) {
    qlog::Capture logs;
    EXPECT_FALSE(quelto_audio::widen_room());
    EXPECT_FALSE(logs.has("room lane: taking the whole machine for this note"));

    auto first_sink = std::make_shared<CollectingSink>();
    auto second_sink = std::make_shared<CollectingSink>();
    auto first = start_ok(context_for(data_dir()), first_sink, std::nullopt, false);
    auto second = start_ok(context_for(data_dir()), second_sink, std::nullopt, false);
    ASSERT_TRUE(first && second);

    const auto first_report = quelto_audio::stop_recording(std::move(first));
    EXPECT_TRUE(quelto_audio::widen_room());
    EXPECT_EQ(logs.count("room lane: taking the whole machine for this note"), 1u);
    EXPECT_TRUE(logs.wait_for(quelto_audio::msg_reopening_system_audio, 30s));

    const auto second_report = quelto_audio::stop_recording(std::move(second));
    EXPECT_FALSE(quelto_audio::widen_room());
    ASSERT_TRUE(first_report.backup_dir && second_report.backup_dir);
    EXPECT_NE(*first_report.backup_dir, *second_report.backup_dir);
    EXPECT_EQ(folders_in(data_dir() / "recordings").size(), 2u);
    EXPECT_TRUE(fs::exists(*first_report.backup_dir / "mic.wav"));
}

// How long the room has been unheard: since the start, then near 0 once the speaker plays.
TEST_F(RecordingTest, ElapsedSinceHeardFollowsTheRoom) {
    auto sink = std::make_shared<CollectingSink>();
    const auto before_start = Clock::now();
    auto recording = start_ok(context_for(data_dir()), sink, std::nullopt, false);
    ASSERT_TRUE(recording);
    const auto since_start = quelto_audio::recording_elapsed_ms(*recording);
    const auto checked = Clock::now();
    EXPECT_LE(since_start, std::chrono::duration_cast<std::chrono::milliseconds>(checked - before_start).count());
    std::this_thread::sleep_until(checked + 1500ms); // nothing plays into the speaker sink
    EXPECT_GE(quelto_audio::recording_elapsed_ms(*recording), 1500u);
    auto speaker_tone = play(make_tone(m_dir, 1000, 60, 0.3), "spk");
    EXPECT_TRUE(testkit::wait_until([&] { return quelto_audio::recording_elapsed_ms(*recording) < 500; }, 30s));
}

// Sound, then digital silence: the watch fires once after three seconds and asks for a forced
// microphone reopen.
TEST_F(RecordingTest, SilenceWatchFiresOnceAfterThreeSilentSeconds) {
    qlog::Capture logs;
    auto sink = std::make_shared<CollectingSink>();
    auto tone = play(make_tone(m_dir, 440, 60), "micsink");
    auto recording = start_ok(context_for(data_dir()), sink, std::nullopt, false);
    ASSERT_TRUE(recording);
    // The tone plays until the recording has heard it; digital silence follows.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            const auto frames = sink->frames();
            return !frames.empty() && tone_power(channel_of(frames, frames.size() - 1, 0), 440) > 1e-4;
        },
        30s))
        << "the recording never heard the tone";
    tone.reset();
    const auto fired = logs.wait_for(quelto_audio::msg_mic_stuck, 30s);
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->level, qlog::Level::warn);
    EXPECT_EQ(fired->field("device"), "default");
    EXPECT_TRUE(testkit::wait_until([&] { return recording->mic_trouble(); }, 30s));
    // Once: six more seconds of recorded silence bring no second report.
    ASSERT_TRUE(sink->wait_for_frames(sink->count() + 50, 30s));
    EXPECT_EQ(logs.count(quelto_audio::msg_mic_stuck), 1u);
}

// The test microphone stops delivering mid-recording (suspended: unloading its module would
// only make the server move the stream to another source): the lane fails, the loop asks the
// capture to reopen it every ten seconds or more, and the tray's flag goes up.
TEST_F(RecordingTest, StalledMicGivesLaneFailureAndReopenRequests) {
    qlog::Capture logs;
    auto sink = std::make_shared<CollectingSink>();
    auto recording = start_ok(context_for(data_dir()), sink, std::nullopt, false);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(sink->wait_for_frames(3, 15s));

    ASSERT_EQ(testkit::run({"pactl", "suspend-source", "mic", "1"}).status, 0);
    struct Resume {
        ~Resume() { testkit::run({"pactl", "suspend-source", "mic", "0"}); }
    };
    auto resume = std::make_unique<Resume>();

    const auto failed = logs.wait_for(quelto_audio::msg_channel_failed, 15s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("channel"), "Mic");
    EXPECT_TRUE(testkit::wait_until([&] { return recording->mic_trouble(); }, 30s));

    ASSERT_TRUE(testkit::wait_until([&] { return logs.count(quelto_audio::msg_reopen_failed_channels) >= 2; }, 60s));
    const auto asks = logs.with_message(quelto_audio::msg_reopen_failed_channels);
    EXPECT_EQ(asks[0].field("channels"), "[Mic]");
    EXPECT_GE(asks[1].time - asks[0].time, 10s);

    resume.reset();
    const auto reopened = logs.wait_for(quelto_audio::msg_channel_reopened, 30s);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->field("channel"), "Mic");
    EXPECT_EQ(reopened->field("device"), "TestMic");
    EXPECT_TRUE(testkit::wait_until([&] { return !recording->mic_trouble(); }, 30s));
}

// A new default output during a recording reaches the loop, which reopens the system audio.
TEST_F(RecordingTest, DefaultSinkChangeReopensTheSystemAudio) {
    audio_testing::DefaultsGuard defaults;
    qlog::Capture logs;
    auto sink = std::make_shared<CollectingSink>();
    auto recording = start_ok(context_for(data_dir()), sink, std::nullopt, std::nullopt);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(sink->wait_for_frames(2, 15s));

    ASSERT_EQ(testkit::run({"pactl", "set-default-sink", "micsink"}).status, 0);
    const auto changed = logs.wait_for(quelto_audio::msg_default_output_changed, 30s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->field("headphone"), "none");
    const auto reopening = logs.wait_for(quelto_audio::msg_new_default_output, 30s);
    ASSERT_TRUE(reopening);
    EXPECT_EQ(reopening->field("echo_control"), "true");

    quelto_audio::finish_recording(*recording);
    const std::size_t seen = logs.count(quelto_audio::msg_default_output_changed);
    // A monitor of our own sees the change a debounce later; by its report of a second change,
    // anything the recording had left running would have forwarded the first.
    DeviceEvents events;
    testkit::run({"pactl", "set-default-sink", "spk"});
    ASSERT_TRUE(events.next(device_monitor::DefaultOutputChanged{std::nullopt}));
    testkit::run({"pactl", "set-default-sink", "micsink"});
    ASSERT_TRUE(events.next(device_monitor::DefaultOutputChanged{std::nullopt}));
    EXPECT_EQ(logs.count(quelto_audio::msg_default_output_changed), seen) << "forwarded after the stop";
}

// The application's input watch: one page action per default-input change during a
// recording, none while idle; default-output and list changes give none.
TEST_F(RecordingTest, InputWatchTellsThePageOnlyWhileRecording) {
    audio_testing::DefaultsGuard defaults;
    qlog::Capture logs;
    std::atomic<bool> recording{false};
    // What the watch did, in order: "asked" whether a recording runs, or an action it sent.
    std::mutex mutex;
    std::vector<std::string> calls;
    auto record = [&](std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    };
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };
    quelto_audio::InputWatch watch({[&] {
                                        record("asked");
                                        return recording.load();
                                    },
                                    [&](std::string_view action) { record(std::string(action)); }});
    ASSERT_TRUE(logs.wait_for("monitor_device_change_started", 30s)) << "the monitor did not subscribe";

    // Idle: the change is looked at and dropped.
    testkit::run({"pactl", "set-default-source", "micsink.monitor"});
    ASSERT_TRUE(testkit::wait_until([&] { return !seen().empty(); }, 30s));

    recording = true;
    testkit::run({"pactl", "set-default-source", "mic"});
    ASSERT_TRUE(testkit::wait_until([&] { return seen().size() >= 3; }, 30s));
    // An output change gives nothing; an input change made after it falls due after it.
    testkit::run({"pactl", "set-default-sink", "micsink"});
    testkit::run({"pactl", "set-default-source", "micsink.monitor"});
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            auto all = seen();
            return std::count(all.begin(), all.end(), "asked") >= 3 && all.back() != "asked";
        },
        30s));
    EXPECT_EQ(seen(), (std::vector<std::string>{"asked", "asked", "audio_device_changed", "asked",
                                                "audio_device_changed"}));
}

// Hooks that throw end only their own job: the process (this test) goes on.
class ThrowingSink final : public quelto_audio::FrameSink {
public:
    void send(std::vector<std::uint8_t>) override { throw std::runtime_error("page channel broke"); }
};

// The frame hook throws on the first frame: the loop ends with the failure logged and the
// microphone flagged, and the stop still finishes everything and gives the empty report.
TEST_F(RecordingTest, FrameHookThatThrowsEndsTheLoopAlone) {
    qlog::Capture logs;
    auto tone = play(make_tone(m_dir, 440, 10), "micsink");
    auto recording = start_ok(context_for(data_dir()), std::make_shared<ThrowingSink>(), std::nullopt, false);
    ASSERT_TRUE(recording);
    const auto failed = logs.wait_for("recorder loop failed", 20s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, qlog::Level::error);
    EXPECT_EQ(failed->field("error"), "page channel broke");
    EXPECT_TRUE(testkit::wait_until([&] { return recording->mic_trouble(); }, 10s)); // set after the log
    const RecordingReport report = quelto_audio::finish_recording(*recording);
    EXPECT_FALSE(report.backup_dir.has_value());
    EXPECT_EQ(report.frames_total, 0u);
    EXPECT_FALSE(quelto_audio::widen_room()) << "the finished recording left its widen sender";
}

// The page-action hook of the application's input watch throws: its thread ends with the
// failure logged under its name, and the watch still stops and joins.
TEST_F(RecordingTest, InputWatchHookThatThrowsEndsItsThreadAlone) {
    audio_testing::DefaultsGuard defaults;
    qlog::Capture logs;
    auto watch = std::make_unique<quelto_audio::InputWatch>(quelto_audio::InputWatchHooks{
        [] { return true; }, [](std::string_view) { throw std::runtime_error("window gone"); }});
    // Switch the default input until the monitor, once subscribed, reports a change.
    std::optional<qlog::Record> failed;
    const char* sources[] = {"micsink.monitor", "mic"};
    for (int i = 0; i < 20 && !failed; ++i) {
        testkit::run({"pactl", "set-default-source", sources[i % 2]});
        failed = logs.wait_for("thread_failed", 1500ms);
    }
    ASSERT_TRUE(failed) << "no default-input change reached the hook";
    EXPECT_EQ(failed->field("thread"), quelto_audio::thread_devices);
    EXPECT_EQ(failed->field("error"), "window gone");
    watch.reset();
}

// The permission requests open the rig's devices and close them again.
TEST_F(RecordingTest, PermissionRequestsSucceedOnTheRig) {
    EXPECT_EQ(quelto_audio::request_microphone_access(), std::nullopt);
    EXPECT_EQ(quelto_audio::request_system_audio_access(), std::nullopt);
}

// A recording killed with SIGKILL leaves WAV files whose headers cover all but the last second.
TEST_F(RecordingTest, KilledRecordingLeavesPlayableBackups) {
    auto tone = play(make_tone(m_dir, 440, 10), "micsink");
    auto child = testkit::Child::spawn({RECORDING_CRASH_CHILD, data_dir().string()});
    ASSERT_TRUE(child);
    const auto status = child->wait(40s);
    ASSERT_TRUE(status) << child->err();
    EXPECT_EQ(*status, -9) << child->out() << child->err();

    const auto folders = folders_in(data_dir() / "recordings");
    ASSERT_EQ(folders.size(), 1u) << child->err();
    long long frames_sent = -1;
    const std::string out = child->out();
    if (auto at = out.rfind("frames "); at != std::string::npos) frames_sent = std::stoll(out.substr(at + 7));
    ASSERT_GT(frames_sent, 0) << out;
    for (const char* name : {"mic.wav", "room.wav"}) {
        const fs::path file = folders[0] / name;
        const WavInfo wav = wav_info(file);
        ASSERT_TRUE(wav.opened) << name;
        EXPECT_EQ(wav.rate, 16000);
        const auto data_bytes = static_cast<std::int64_t>(fs::file_size(file)) - 44;
        EXPECT_GE(wav.frames, data_bytes / 2 - 16000) << name << ": header behind the data by more than a second";
        EXPECT_LE(wav.frames, data_bytes / 2) << name;
        EXPECT_GE(wav.frames, (frames_sent - 10) * 1920) << name;
    }
}

} // namespace
