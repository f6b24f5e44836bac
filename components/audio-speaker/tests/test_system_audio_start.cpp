// The system-audio start on the rig's PulseAudio without PipeWire, with neither server, with a
// hung PulseAudio, and with a PipeWire daemon that has no audio session (the fallback must still
// come up inside the lane's start limit).
#include "audio_speaker/system_audio_start.h"

#include "audio_actual/capture_stream.h"
#include "log/log.h"
#include "audio_testing/private_pulse.h"
#include "audio_speaker/sink_choice.h"
#include "speaker_test_support.h"

#include <gtest/gtest.h>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// No PipeWire server for this process: an empty runtime folder.
class NoPipeWire : public ::testing::Test {
protected:
    // Must stay declared before m_env: members are initialised in declaration order, and m_env's
    // initialiser reads this folder's path.
    testkit::TempDir m_empty;
    testkit::ScopedEnv m_env{{{"PIPEWIRE_RUNTIME_DIR", m_empty.path().string()}, {"PIPEWIRE_REMOTE", std::nullopt}}};
};

using PulseOnly = NoPipeWire;

TEST_F(PulseOnly, FallsBackToTheDefaultSinkMonitor) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir dir;
    auto play = mic_test::background({"paplay", "-d", "spk", mic_test::make_tone(dir, 60, 1000)});
    ASSERT_TRUE(testkit::wait_until([] { return !audio_testing::pactl_out({"list", "short", "sink-inputs"}).empty(); }, 30s));
    // The capture has to exist before the lane opens, because the events checked below are logged
    // during the start.
    qlog::Capture log;

    // The device name and the list are given on purpose-made values that no sink has; the lane
    // still opens on "spk.monitor" and reports no device.
    auto lane = open_speaker_lane({1920, 16000}, std::string("ignored"), {"ignored too"});
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(lane->device, std::nullopt);

    auto unavailable = log.first(ev_pipewire_unavailable);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->level, qlog::Level::warn);
    EXPECT_EQ(unavailable->target, "audio_actual::speaker::linux");
    EXPECT_EQ(unavailable->field("error"), "Failed to connect to PipeWire core");
    auto connecting = log.first(ev_connecting_to_source);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->field("dovrane.audio.device"), "spk.monitor");
    EXPECT_EQ(connecting->field("client"), "dovrane-speaker-capture");
    // The player is on the default sink, so nothing was followed and the event must be absent.
    EXPECT_FALSE(log.has(ev_following_active_sink));

    speaker_test::expect_lane_tone(*lane->stream, 15, 1920, 16000);
}

TEST_F(PulseOnly, FollowsANonDefaultPlayingSinkAtTheDeviceRate) {
    QUELTO_REQUIRE_PULSE();
    audio_testing::LoadedModule other(audio_testing::null_sink("other", "device.description=OtherSink"));
    ASSERT_TRUE(other.loaded());
    testkit::TempDir dir;
    auto play = mic_test::background({"paplay", "-d", "other", mic_test::make_tone(dir, 60, 1000)});
    // The start must not run before the stream is listed: with nothing playing, the choice would
    // fall to the default sink and "spk.monitor".
    ASSERT_TRUE(testkit::wait_until([] { return !audio_testing::pactl_out({"list", "short", "sink-inputs"}).empty(); }, 30s));
    qlog::Capture log;

    // Starts the capture without the lane around it, so that the back end and the start rate can
    // be read before it is wrapped.
    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->backend(), SpeakerBackend::PulseAudio);
    EXPECT_EQ((*started)->start_rate(), 48000u);
    auto following = log.first(ev_following_active_sink);
    ASSERT_TRUE(following);
    EXPECT_EQ(following->field("dovrane.audio.device"), "other");
    auto connecting = log.first(ev_connecting_to_source);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->field("dovrane.audio.device"), "other.monitor");

    // 48 kHz target: a pass-through lane.
    auto stream = make_lane_stream(std::move(*started), {960, 48000});
    // The capture now belongs to the lane stream, so *started must not be used from here on.
    ASSERT_TRUE(stream);
    speaker_test::expect_lane_tone(**stream, 40, 960, 48000);
}

TEST_F(NoPipeWire, NeitherServerGivesTheCombinedText) {
    // The socket path lies in the empty folder and does not exist, so the connection fails instead
    // of waiting. The rig's own PulseAudio would otherwise answer.
    testkit::ScopedEnv no_pulse({{"PULSE_SERVER", "unix:" + (m_empty / "no-such-socket").string()}});
    qlog::Capture log;
    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_FALSE(started);
    // Both causes are kept, PipeWire first, because it is tried first; the text of the last
    // attempt alone would hide why the first one failed.
    EXPECT_EQ(started.error(),
              "PipeWire speaker capture failed: Failed to connect to PipeWire core; "
              "PulseAudio speaker capture failed: Failed to connect to PulseAudio");
    // Losing both servers is logged as an error, whereas a missing PipeWire with a working
    // fallback is only a warning.
    auto thread_failed = log.first(ev_speaker_thread_failed);
    ASSERT_TRUE(thread_failed);
    EXPECT_EQ(thread_failed->level, qlog::Level::error);
    EXPECT_EQ(thread_failed->target, "audio_actual::speaker::linux");

    // The same failure seen through the lane: the combined text stays whole behind a prefix, and
    // the code becomes SpeakerInit.
    auto lane = open_speaker_lane({1920, 16000}, std::nullopt, {});
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().code(), CaptureError::Code::SpeakerInit);
    EXPECT_EQ(lane.error().text(), "system audio capture initialization failed: PipeWire speaker capture failed: "
                                   "Failed to connect to PipeWire core; PulseAudio speaker capture failed: "
                                   "Failed to connect to PulseAudio");
}

TEST_F(NoPipeWire, HungPulseAudioTimesOutWithinTheStartLimits) {
    audio_testing::PrivatePulse server;
    // The server has to be up before it is hung; otherwise the test would meet a failed connection
    // and not the timeout it is after.
    ASSERT_TRUE(server.ready()) << server.log();
    server.hang();
    audio_testing::ScopedPulseServer use(server.server());
    // PipeWire fails with a connection error and not a timeout, so its 500 ms limit does not
    // decide here. The PulseAudio attempt is what runs out of time, under the total of 1500 ms.
    auto started = start_speaker_capture(speaker_start_rate, {.pipewire = 500ms, .total = 1500ms});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "PipeWire speaker capture failed: Failed to connect to PipeWire core; "
                               "PulseAudio speaker capture failed: Timed out initializing PulseAudio speaker capture");
}

TEST(SpeakerCaptureStop, StopTwiceAndStopAfterTheWorkerEnded) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir empty;
    testkit::ScopedEnv env({{"PIPEWIRE_RUNTIME_DIR", empty.path().string()}});
    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_TRUE(started) << started.error();
    // This reference points into the capture object, so it may be read only while *started still
    // owns it; the last read comes before the move into stop_speaker_capture.
    auto& signals = (*started)->reader().signals();
    EXPECT_TRUE(signals.alive.load());
    qlog::Capture log;
    (*started)->stop();
    // Read straight after stop() without waiting, so stop() must not return before the worker has
    // marked itself as ended.
    EXPECT_FALSE(signals.alive.load());
    (*started)->stop();
    // Hands over a capture that has already been stopped twice; this must not log a failed join
    // either.
    stop_speaker_capture(std::move(*started));
    EXPECT_FALSE(log.has(ev_failed_to_join_pulseaudio));
}

// A PipeWire daemon without a session manager accepts the stream but never links it. The lane
// must still come up on PulseAudio before the lane worker's 5 s start limit runs out.
TEST(PipeWireWithoutSession, FallbackComesUpInsideTheLaneStartLimit) {
    QUELTO_REQUIRE_PULSE();
    audio_testing::PrivatePipeWire stack(audio_testing::PrivatePipeWire::Session::daemon_only);
    if (auto why = stack.missing()) GTEST_SKIP() << *why;
    testkit::ScopedEnv env({{"PIPEWIRE_RUNTIME_DIR", stack.runtime_dir()}, {"PIPEWIRE_REMOTE", std::nullopt}});
    testkit::TempDir dir;
    auto play = mic_test::background({"paplay", "-d", "spk", mic_test::make_tone(dir, 60, 1000)});
    qlog::Capture log;

    // The microphone lane is not part of this test: its factory fails at once.
    CaptureBackends backends;
    // The loop below looks only at speaker failures, so the microphone's failure message passes
    // through without ending the test.
    backends.mic = [](const auto&, const auto&) -> LaneResult {
        return qrt::unexpected(CaptureError::mic_init("no microphone in this test"));
    };
    backends.speaker = speaker_lane_factory({1920, 16000});
    const auto started = std::chrono::steady_clock::now();
    // A second start time on the wall clock, because the log event's time is subtracted from it
    // later; `started` is on the steady clock and the two cannot be mixed.
    const auto started_wall = std::chrono::system_clock::now();
    auto handles = start_capture({1920, 16000}, std::nullopt, false, std::move(backends));

    std::optional<CaptureMessage> first_speaker;
    std::size_t speaker_frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<float> speaker;
    // Ends after 96000 samples, which is 6 s at 16 kHz, or at the 30 s deadline, so a silent lane
    // cannot hang the test.
    while (std::chrono::steady_clock::now() < deadline && speaker.size() < 16000 * 6) {
        auto message = handles.stream->next_until(std::chrono::steady_clock::now() + 1s);
        if (!message) continue;
        if (auto* opened = std::get_if<LaneOpened>(&*message); opened && opened->source == CaptureSource::Speaker) {
            first_speaker = *message;
            std::cout << "[ MEASURE  ] system-audio lane opened after "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
        }
        // Only a failure before the first opening ends the test here; a restart of the lane is
        // caught later by the event count.
        if (auto* failed = std::get_if<LaneFailed>(&*message); failed && failed->source == CaptureSource::Speaker)
            if (!first_speaker) FAIL() << "system-audio lane failed first: " << failed->error.text();
        // Filler and frames from before the opening are left out, so the level and frequency
        // checks measure captured sound and not padding.
        if (auto* frame = std::get_if<AudioFrame>(&*message); frame && first_speaker && !frame->filler) {
            ++speaker_frames;
            speaker.insert(speaker.end(), frame->speaker->begin(), frame->speaker->end());
        }
    }
    ASSERT_TRUE(first_speaker) << "no system-audio lane";
    auto unavailable = log.first(ev_pipewire_unavailable);
    ASSERT_TRUE(unavailable);
    // The timeout text tells this case from the tests without a server: the daemon took the
    // connection, and the attempt ended at its limit.
    EXPECT_EQ(unavailable->field("error"), "Timed out initializing PipeWire speaker capture");
    // Each start attempt without PipeWire logs this event, so a second one would mean that the
    // lane worker gave up on the first start and tried again.
    EXPECT_EQ(log.count(ev_pipewire_unavailable), 1u) << "the lane restarted";
    if (auto up = log.first(ev_pulse_capture_initialized))
        std::cout << "[ MEASURE  ] PulseAudio fallback up after "
                  << std::chrono::duration<double>(up->time - started_wall).count() << " s\n";
    // Must be an ASSERT: with fewer than 32000 samples the iterator below would point before the
    // start of the vector.
    ASSERT_GE(speaker.size(), 16000u * 6);
    // Takes the last 2 s, 32000 samples, so that any disturbance while the lane comes up does not
    // affect the measured tone.
    const std::vector<float> tail(speaker.end() - 16000 * 2, speaker.end());
    EXPECT_NEAR(mic_test::peak_frequency(tail, 16000), 1000.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), mic_test::tone_rms_db, 1.0);
}

// A PipeWire daemon that accepts the connection and then answers nothing: the attempt is cut,
// its thread still quits, and PulseAudio takes over.
TEST(HungPipeWire, QuitStillEndsTheThreadAndPulseAudioTakesOver) {
    QUELTO_REQUIRE_PULSE();
    audio_testing::PrivatePipeWire stack(audio_testing::PrivatePipeWire::Session::daemon_only);
    if (auto why = stack.missing()) GTEST_SKIP() << *why;
    // Comes after the check for a missing stack, as only a running daemon can be hung, and before
    // the start, which must meet it already silent.
    stack.hang_daemon();
    testkit::ScopedEnv env({{"PIPEWIRE_RUNTIME_DIR", stack.runtime_dir()}, {"PIPEWIRE_REMOTE", std::nullopt}});
    qlog::Capture log;
    auto started = start_speaker_capture(speaker_start_rate);
    // No player is started here, so the fallback has to come up without relying on a playing
    // stream.
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->backend(), SpeakerBackend::PulseAudio);
    auto unavailable = log.first(ev_pipewire_unavailable);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->field("error"), "Timed out initializing PipeWire speaker capture");
}

} // namespace
