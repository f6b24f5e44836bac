/*
 * Runs the detector against a private PulseAudio server, and once against PipeWire, and checks the
 * events it hands over and the messages it logs while recordings start, cork, end or lose their
 * server. Most tests use the fixture: `start()` waits for the baseline, then streams are opened or
 * dropped and the test waits on the event collector. The collector is never emptied, so its counts
 * are totals and each step waits for one more than the step before. That no event came cannot be
 * waited for; `marker` proves it by opening another stream whose start has to be the very next
 * event.
 */
#include "detect_mic/mic_detector.h"
#include "mic_rig.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pipewire.h"
#include "audio_testing/private_pulse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"

namespace {

using detect_mic::InstalledApp;
using detect_mic::MicDetector;
using detect_mic::MicEvent;
using mic_rig::started;
using mic_rig::stopped;
using namespace std::chrono_literals;

// An upper limit, not a delay: each wait returns as soon as its condition holds, so a generous
// value costs time only when a test fails.
constexpr auto deadline = 30s;

// Every event was logged as "detected", in the same order, just before it was handed over.
void expect_logged(const qlog::Capture& capture, const std::vector<MicEvent>& events) {
    std::vector<std::string> logged;
    for (const auto& record : capture.with_message("detected")) {
        EXPECT_EQ(record.target, "detect::mic::linux");
        // A record without the field becomes an empty text, which matches no event and so fails
        // the comparison below.
        logged.push_back(record.field("event").value_or(""));
    }
    std::vector<std::string> expected;
    for (const auto& event : events) expected.push_back(detect_mic::debug_text(event));
    EXPECT_EQ(logged, expected);
}

class Detector : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(m_pulse.ready()) << m_pulse.log(); }

    // Starts the detector and waits until it has its baseline.
    void start() {
        ASSERT_TRUE(mic_rig::start_seeded(m_detector, [this](MicEvent e) { m_events(std::move(e)); }));
        // The subscription message may already be there when the baseline is taken or may follow
        // it, so both are accepted.
        EXPECT_TRUE(m_capture.has("subscribed_to_pulseaudio_source_output_events") ||
                    m_capture.wait_for("subscribed_to_pulseaudio_source_output_events", deadline));
    }

    // A stream that proves the detector is past everything before it: its MicStarted is the
    // next event.
    void marker(const std::string& id, std::size_t events_before) {
        // The child is kept until the test ends, since dropping it would add a MicStopped. With
        // `events_before` 1, the wait is for two events and the second must be this start: a stray
        // earlier event would either stand in that place or make the total three.
        m_streams.push_back(mic_rig::parecord(m_pulse.server(), id, id));
        const auto events = m_events.wait_for(events_before + 1);
        ASSERT_EQ(events.size(), events_before + 1);
        EXPECT_EQ(events.back(), started({{id, id}}));
    }

    // Declaration order matters. The capture, the streams and the events come before the detector
    // and so outlive it, as its callback writes to `m_events`; `m_server` takes its address from
    // `m_pulse` and must follow it.
    qlog::Capture m_capture;
    audio_testing::PrivatePulse m_pulse{audio_testing::rig_devices()};
    audio_testing::ScopedPulseServer m_server{m_pulse.server()};
    std::vector<std::unique_ptr<testkit::Child>> m_streams;
    mic_rig::Events m_events;
    MicDetector m_detector; // stopped first, before the streams and the server go
};

TEST_F(Detector, RecordingAtStartIsTheBaselineAndItsEndIsReported) {
    auto early = mic_rig::parecord(m_pulse.server(), "early", "Early");
    // Spawning returns before the stream exists. Without this wait the seed could miss it, and
    // "Early" would then be reported as a start.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return audio_testing::pactl_text({"list", "source-outputs"}, m_pulse.server()).find("Early") != std::string::npos; },
        deadline));
    start();
    marker("later", 0); // the seed held "early": only "later" started
    // Only the end of this application is reported, as its start was part of the baseline. The
    // total of two is the start of "later" plus this stop.
    early.reset();
    const auto events = m_events.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], stopped({{"early", "Early"}}));
    expect_logged(m_capture, events);
    // Warnings are allowed in an ordinary run, but the detector must log nothing at error level.
    for (const auto& record : m_capture.records())
        if (record.target == "detect::mic::linux") {
            EXPECT_NE(record.level, qlog::Level::error) << record.message;
        }
}

TEST_F(Detector, TwoStreamsOfOneProgramAreOneApplication) {
    start();
    auto first = mic_rig::parecord(m_pulse.server(), "twice", "Twice");
    auto second = mic_rig::parecord(m_pulse.server(), "twice", "Twice");
    // Both streams carry the same id, so one start is expected whether the detector sees them
    // together or one after the other.
    auto events = m_events.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], started({{"twice", "Twice"}}));
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            const auto out = audio_testing::pactl_text({"list", "short", "source-outputs"}, m_pulse.server());
            return std::count(out.begin(), out.end(), '\n') >= 2; // the microphone's own and two recordings
        },
        deadline));
    first.reset();
    marker("after", 1); // no event for the stream that ended while its program still records
    second.reset();
    // Three in total: the start of "twice", the start of "after", and now the stop, because the
    // last stream of "twice" has gone.
    events = m_events.wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], stopped({{"twice", "Twice"}}));
    expect_logged(m_capture, events);
}

TEST_F(Detector, CorkedIsStoppedAndUncorkedStartedAgain) {
    start();
    // The foreign process id makes this stream count as another program's. Without it the detector
    // would leave it out as its own, as the next test shows.
    mic_rig::TestStream stream({{"application.process.binary", "corker"}, {"application.name", "Corker"},
                                {"application.process.id", "1"}});
    ASSERT_TRUE(stream.ready());
    auto events = m_events.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], started({{"corker", "Corker"}}));
    // The stream stays on the server while corked; the detector goes by whether it records, not by
    // whether it exists, so corking counts as a stop.
    stream.cork(true);
    events = m_events.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], stopped({{"corker", "Corker"}}));
    stream.cork(false);
    events = m_events.wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], started({{"corker", "Corker"}}));
}

TEST_F(Detector, OwnRecordingIsNeverReported) {
    start();
    mic_rig::TestStream own({{"application.process.binary", "self"}, {"application.name", "Self"}});
    ASSERT_TRUE(own.ready());
    // With no events before it, the marker must be the first and only one. A report of "self"
    // would take its place or raise the count.
    marker("other", 0);
}

TEST_F(Detector, StopFromInsideTheCallbackReturnsAtOnce) {
    std::atomic<bool> returned{false};
    ASSERT_TRUE(mic_rig::start_seeded(m_detector, [&](MicEvent) {
        // The callback runs on the detector's thread, so a stop that waited for that thread here
        // would wait for itself. The flag is set only once the call has come back.
        m_detector.stop();
        returned = true;
    }));
    m_streams.push_back(mic_rig::parecord(m_pulse.server(), "one", "One"));
    EXPECT_TRUE(testkit::wait_until([&] { return returned.load(); }, deadline));
    m_detector.stop(); // already stopped: nothing to do
    EXPECT_FALSE(m_capture.has("pulseaudio_detector_thread_panicked"));
}

TEST_F(Detector, ThrowingCallbackEndsTheThreadAndStopReportsIt) {
    ASSERT_TRUE(mic_rig::start_seeded(m_detector, [](MicEvent) { throw std::runtime_error("consumer broke"); }));
    m_streams.push_back(mic_rig::parecord(m_pulse.server(), "one", "One"));
    ASSERT_TRUE(m_capture.wait_for("thread_failed", deadline));
    // The exception has ended the thread by now, but this message is expected from `stop()` alone,
    // so its absence has to be checked before that call.
    EXPECT_FALSE(m_capture.has("pulseaudio_detector_thread_panicked"));
    m_detector.stop();
    const auto panicked = m_capture.first("pulseaudio_detector_thread_panicked");
    ASSERT_TRUE(panicked);
    EXPECT_EQ(panicked->level, qlog::Level::error);
    EXPECT_EQ(panicked->target, "detect::mic::linux");
}

TEST_F(Detector, StopWhileIdleEndsWithoutAnEnumeration) {
    start();
    m_detector.stop();
    m_detector.stop();
    // Nothing recorded, so neither the shutdown nor the repeated stop may produce an event.
    EXPECT_TRUE(m_events.all().empty());
    EXPECT_FALSE(m_capture.has("failed_to_refresh_linux_mic_apps"));
}

// The server dies and comes back on its socket: the detector notices, reconnects, reports the
// application whose stream died with the server, and goes on reporting.
TEST_F(Detector, ReconnectsAfterTheServerComesBack) {
    start();
    marker("before", 0);
    m_pulse.kill();
    const auto lost = m_capture.wait_for("pulseaudio_context_lost", deadline);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->level, qlog::Level::warn);
    EXPECT_EQ(lost->field("state"), "Failed");
    const auto lost_at = std::chrono::steady_clock::now();
    // The recording of the dead server is dropped before the restart, so that "before" has no
    // stream on the new server and counts as ended.
    m_streams.clear();
    ASSERT_TRUE(m_pulse.restart()) << m_pulse.log();
    auto events = m_events.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], stopped({{"before", "before"}}));
    std::printf("reconnected and reported %.2f s after the loss\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count());
    // One connection before the loss and one after it; a third would mean the new one was lost as
    // well.
    EXPECT_EQ(m_capture.count("pulseaudio_context_connected"), 2u);
    EXPECT_GE(m_capture.count("subscribed_to_pulseaudio_source_output_events"), 2u);
    // The start of a fresh stream shows that the new connection delivers events too, not just the
    // listing made on reconnecting.
    marker("after", 2);
    expect_logged(m_capture, m_events.all());
}

// While the server stays away the attempts come after 1, 2, 4 ... s; a stop ends the wait.
TEST_F(Detector, RetriesLaterEachTimeAndStopEndsTheWait) {
    start();
    m_pulse.kill();
    ASSERT_TRUE(m_capture.wait_for("pulseaudio_context_lost", deadline));
    // An attempt can fail in the connect call or later, when the context changes state, so either
    // message counts as one. The loss itself is the first entry, from which the first delay is
    // measured.
    auto attempts = [&] {
        std::vector<std::chrono::system_clock::time_point> times;
        for (const auto& record : m_capture.records())
            if (record.message == "pulseaudio_context_lost" || record.message == "failed_to_connect_to_pulseaudio" ||
                record.message == "pulseaudio_context_connection_failed")
                times.push_back(record.time);
        return times;
    };
    // Four entries give three gaps: the loss at 0 s, then failures at about 1, 3 and 7 s, well
    // within the deadline.
    ASSERT_TRUE(testkit::wait_until([&] { return attempts().size() >= 4; }, deadline));
    const auto times = attempts();
    for (std::size_t i = 1; i < 4; ++i) {
        const auto gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
        std::printf("attempt %zu after %.2f s\n", i, gap);
        // The shift gives 1, 2 and 4 s for `i` of 1, 2 and 3, so with 5 % of tolerance the gaps
        // must reach 0.95, 1.9 and 3.8 s. There is no upper bound, as a busy machine may add any
        // delay.
        EXPECT_GE(gap, 0.95 * static_cast<double>(1 << (i - 1)));
    }
    // Waiting 8 s now.
    const auto begin = std::chrono::steady_clock::now();
    m_detector.stop();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("stop during the 8 s wait took %.3f s\n", took);
    EXPECT_LT(took, 8.0) << "the stop waited out the delay";
    // Still four: the stop must not set off one more attempt on its way out.
    EXPECT_EQ(attempts().size(), 4u);
}

TEST(DetectorWithoutServer, WarnsOnceSendsNothingAndStopsAtOnce) {
    qlog::Capture capture;
    testkit::TempDir dir;
    // The temporary directory is new and holds no such socket, so there is nothing to connect to.
    audio_testing::ScopedPulseServer server("unix:" + (dir / "none").string());
    mic_rig::Events events;
    MicDetector detector;
    // Started directly and not through `start_seeded`, because no baseline can be taken without a
    // server and that helper would wait its full 30 s.
    detector.start([&](MicEvent e) { events(std::move(e)); });
    ASSERT_TRUE(testkit::wait_until([&] {
        return capture.has("failed_to_connect_to_pulseaudio") || capture.has("pulseaudio_context_connection_failed");
    }, deadline));
    if (auto failed = capture.first("pulseaudio_context_connection_failed")) {
        EXPECT_EQ(failed->field("state"), "Failed");
    }
    detector.stop();
    EXPECT_TRUE(events.all().empty());
    EXPECT_FALSE(capture.has("pulseaudio_context_connected"));
}

// The same on PipeWire's PulseAudio server, with a native PipeWire recording among the streams.
TEST(DetectorOnPipeWire, ReportsPulseAndNativeStreams) {
    audio_testing::PrivatePipeWire pipewire;
    if (auto missing = pipewire.missing()) GTEST_SKIP() << *missing;
    // The null sink's monitor serves as the recording source here, in place of the microphone
    // device of the other tests.
    ASSERT_EQ(pipewire.pactl({"load-module", "module-null-sink", "sink_name=pwsink"}).status, 0);
    // The detector runs in this process, so the environment must point to the private server
    // before it starts.
    testkit::ScopedEnv env(pipewire.client_env());
    qlog::Capture capture;
    mic_rig::Events events;
    MicDetector detector;
    ASSERT_TRUE(mic_rig::start_seeded(detector, [&](MicEvent e) { events(std::move(e)); }));

    auto pulse_stream = mic_rig::parecord(pipewire.server(), "pulse-rec", "Pulse Rec", "pwsink.monitor");
    auto got = events.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], started({{"pulse-rec", "Pulse Rec"}}));

    // This recorder talks to PipeWire directly, yet must show up in the PulseAudio listing like
    // the others. `stream.capture.sink=true` lets it record what the sink plays.
    auto native = testkit::Child::spawn(
        {"pw-record", "--target", "pwsink", "-P",
         "{ stream.capture.sink=true application.process.binary=native-rec application.name=\"Native Rec\" }",
         "/dev/null"},
        pipewire.client_env());
    got = events.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], started({{"native-rec", "Native Rec"}}));

    pulse_stream.reset();
    // The native recording goes on, so the one new event is the stop of the other program.
    got = events.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], stopped({{"pulse-rec", "Pulse Rec"}}));
    detector.stop();
}

} // namespace
