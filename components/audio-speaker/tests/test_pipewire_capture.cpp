// The PipeWire capture stream on a private PipeWire stack (daemon, session manager and
// PulseAudio server under the rig's session bus) with two null sinks, and the PipeWire thread
// without any server.
#include "audio_speaker/pipewire_capture.h"

#include "log/log.h"
#include "audio_testing/private_pulse.h"
#include "audio_speaker/sink_choice.h"
#include "speaker_test_support.h"
#include "audio_speaker/system_audio_start.h"

#include <gtest/gtest.h>

#include <thread>

using namespace audio_actual;
using namespace std::chrono_literals;
using audio_testing::PrivatePipeWire;

namespace {

class PipeWireCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = m_stack.missing()) GTEST_SKIP() << *why;
        // Set before any capture starts, so that clients in this process find the private stack
        // and not the rig's own servers.
        m_env.emplace(m_stack.client_env());
        const auto server = m_stack.server();
        m_a.emplace(audio_testing::null_sink("sink_a", "device.description=SinkA"), server);
        m_b.emplace(audio_testing::null_sink("sink_b", "device.description=SinkB"), server);
        ASSERT_TRUE(testkit::wait_until([&] {
            return audio_testing::pactl_text({"list", "short", "sinks"}, server).find("sink_b") != std::string::npos;
        }, 30s));
        // The default is sink_a on purpose: a test that plays on sink_b can then tell following
        // the active sink from falling back to the default. The change is polled for, as it need
        // not show at once.
        audio_testing::pactl_text({"set-default-sink", "sink_a"}, server);
        ASSERT_TRUE(testkit::wait_until([&] { return audio_testing::pactl_text({"get-default-sink"}, server) == "sink_a"; }, 30s));
    }

    void play(const std::string& sink, const std::string& file) {
        m_players.push_back(mic_test::background({"paplay", "-s", m_stack.server(), "-d", sink, file}));
        // Each player adds one sink input, so the number of players so far is the number to wait
        // for.
        ASSERT_TRUE(speaker_test::wait_sink_inputs(m_stack.server(), m_players.size()));
    }

    // Members are destroyed in reverse order: players first, then the sinks, then the environment,
    // and the stack last, so the sinks are unloaded while their server still exists.
    PrivatePipeWire m_stack;
    std::optional<testkit::ScopedEnv> m_env;
    std::optional<audio_testing::LoadedModule> m_a, m_b;
    testkit::TempDir m_dir;
    std::vector<std::unique_ptr<testkit::Child>> m_players;
};

TEST_F(PipeWireCapture, TargetsTheNonDefaultPlayingSink) {
    play("sink_b", mic_test::make_tone(m_dir, 60, 1000));
    qlog::Capture log;

    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->backend(), SpeakerBackend::PipeWire);
    EXPECT_FALSE(log.has(ev_pipewire_unavailable));
    auto following = log.first(ev_following_active_sink);
    ASSERT_TRUE(following);
    EXPECT_EQ(following->field("dovrane.audio.device"), "sink_b");
    auto targeting = log.first(ev_pipewire_targeting_sink);
    ASSERT_TRUE(targeting);
    EXPECT_EQ(targeting->target, "audio_actual::speaker::linux");
    EXPECT_EQ(targeting->field("dovrane.audio.device"), "sink_b");
    auto initialized = log.first(ev_pipewire_initialized);
    ASSERT_TRUE(initialized);
    EXPECT_EQ(initialized->field("dovrane.audio.sample_rate_hz"), "48000");
    ASSERT_NE((*started)->device_rate(), nullptr);
    EXPECT_EQ((*started)->device_rate()->load(), 48000u);

    // The lane takes the capture over, so `*started` is not used after this. The pair is chunk
    // size and rate: 1920 samples at 16 kHz are 120 ms, and the 20 chunks read next are 2.4 s.
    auto lane = make_lane_stream(std::move(*started), {1920, 16000});
    ASSERT_TRUE(lane);
    speaker_test::expect_lane_tone(**lane, 20, 1920, 16000);

    // Measured, not asserted: how long the stop (quit, join, teardown) takes.
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the lane stops and joins the worker, so a failure at the join would already be in
    // the log when it is checked below.
    lane->reset();
    const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ MEASURE  ] PipeWire lane stop and join: " << stop_ms << " ms\n";
    EXPECT_FALSE(log.has(ev_failed_to_join_pipewire));
}

TEST_F(PipeWireCapture, RightChannelOnlyArrivesAtMinusSixDecibels) {
    play("sink_a", speaker_test::make_right_only_tone(m_dir, 60));
    auto lane = open_speaker_lane({1920, 16000}, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();
    // Averaging a silent left channel with the right one halves the amplitude, and 20 * log10(0.5)
    // is -6.0206 dB. The helper allows 1 dB, so a mix that kept the right channel at full level
    // would fail.
    speaker_test::expect_lane_tone(*lane->stream, 20, 1920, 16000, mic_test::tone_rms_db - 6.0206);
}

TEST_F(PipeWireCapture, NothingPlayingStreamsWithoutATarget) {
    qlog::Capture log;
    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->backend(), SpeakerBackend::PipeWire);
    // A default sink exists here, yet it must not become the target: with nothing playing there is
    // no active sink to follow.
    EXPECT_FALSE(log.has(ev_pipewire_targeting_sink));
    EXPECT_FALSE(log.has(ev_following_active_sink));
    EXPECT_TRUE(log.has(ev_pipewire_initialized));
    stop_speaker_capture(std::move(*started));
}

// A PulseAudio server that never answers: the sink query gives up in time and the stream comes
// up without a target.
TEST_F(PipeWireCapture, HungSinkQueryLeavesTheStreamUntargeted) {
    audio_testing::PrivatePulse hung;
    ASSERT_TRUE(hung.ready()) << hung.log();
    hung.hang();
    // Redirects only PulseAudio clients. The sink query meets the hung server, while the PipeWire
    // stream still goes to the private stack. By default the query is cut at 1 s of the attempt's
    // 2 s, which leaves the stream the other second.
    audio_testing::ScopedPulseServer use(hung.server());
    qlog::Capture log;
    auto started = start_speaker_capture(speaker_start_rate);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->backend(), SpeakerBackend::PipeWire);
    EXPECT_FALSE(log.has(ev_pipewire_targeting_sink));
    EXPECT_TRUE(log.has(ev_pipewire_initialized));
}

// The thread on its own, as the start drives it.
struct Thread {
    explicit Thread(std::shared_ptr<LoopQuit> q) : quit(std::move(q)) {
        auto [tx, rx] = qrt::channel<StartupReport>(1);
        report = std::move(rx);
        PipeWireLink link{std::move(tx), std::move(ring.producer), ring.signals, device_rate, quit,
                          std::chrono::steady_clock::now() + 5s};
        thread = std::thread(pipewire_capture_thread, std::move(link));
    }
    ~Thread() {
        // Posted before the join, since a running loop has no other reason to end. After a test
        // that has already joined the thread, the extra post does no harm.
        post_loop_quit(quit);
        if (thread.joinable()) thread.join();
    }
    SampleRing ring = make_sample_ring();
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
    std::shared_ptr<LoopQuit> quit;
    qrt::Receiver<StartupReport> report;
    std::thread thread;
};

TEST_F(PipeWireCapture, QuitPostedBeforeTheLoopEndsTheThreadWithoutAReport) {
    auto quit = std::make_shared<LoopQuit>();
    // Posted while no loop exists yet, so the request has to be remembered until the thread looks
    // for it; the second post checks that repeating it is harmless.
    post_loop_quit(quit);
    post_loop_quit(quit);
    Thread t(quit);
    auto got = t.report.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(got);
    // Closed, not timed out: the thread dropped its sender without sending, which the starter
    // would turn into its "stopped during initialization" text.
    EXPECT_EQ(got.error(), qrt::RecvError::closed);
    t.thread.join();
    EXPECT_FALSE(t.ring.signals->alive.load());
}

TEST(PipeWireThread, NoServerReportsTheCoreFailure) {
    testkit::TempDir empty;
    // The empty directory holds no socket, and clearing the remote name keeps an inherited setting
    // from leading to a real server.
    testkit::ScopedEnv env({{"PIPEWIRE_RUNTIME_DIR", empty.path().string()}, {"PIPEWIRE_REMOTE", std::nullopt}});
    Thread t(std::make_shared<LoopQuit>());
    auto got = t.report.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(got) << qrt::to_string(got.error());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(*got->failure, "Failed to connect to PipeWire core");
    // No quit is posted before this join, so the thread has to end by itself after reporting the
    // failure.
    t.thread.join();
    EXPECT_FALSE(t.ring.signals->alive.load());
}

} // namespace
