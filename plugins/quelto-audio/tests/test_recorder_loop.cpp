// The recorder loop over a scripted capture stream: lane messages, notices, the stop flag and
// the two early ends.
#include "log/log.h"
#include "quelto_audio/recorder_loop.h"
#include "quelto_audio/recording_strings.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using audio_actual::CaptureMessage;
using audio_actual::CaptureSource;
using quelto_audio::RecordingReport;

// A capture stream fed by the test through a channel; closing the sender ends it. Counts the
// loop's timed waits on it.
class ScriptedStream final : public audio_actual::CaptureStream {
public:
    ScriptedStream(qrt::Receiver<CaptureMessage> messages, std::shared_ptr<std::atomic<int>> waits)
        : m_messages(std::move(messages)), m_waits(std::move(waits)) {}
    // Untimed receives bypass the counter, so m_waits speaks only for next_until().
    std::optional<CaptureMessage> next() override { return m_messages.recv(); }
    qrt::RecvResult<CaptureMessage> next_until(qrt::Instant deadline) override {
        // Counted on the loop's thread before blocking, so the number includes a wait that is
        // still under way.
        ++*m_waits;
        return m_messages.recv_until(deadline);
    }

private:
    qrt::Receiver<CaptureMessage> m_messages;
    std::shared_ptr<std::atomic<int>> m_waits;
};

// Atomic counters, because the loop's thread calls send() while the test thread polls them.
class CountingSink final : public quelto_audio::FrameSink {
public:
    void send(std::vector<std::uint8_t> payload) override {
        // Bytes go up before frames, so a test that has waited for n frames can read bytes and
        // find those n payloads already added.
        bytes += payload.size();
        ++frames;
    }
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> bytes{0};
};

audio_actual::AudioFrame frame(float value, bool filler = false) {
    // 1,920 samples at 16 kHz are 0.12 s, the length that the expected seconds are built from.
    auto mic = audio_actual::make_slice(std::vector<float>(1920, value));
    auto speaker = audio_actual::make_slice(std::vector<float>(1920, value / 2));
    return audio_actual::AudioFrame{filler, mic, speaker, nullptr};
}

// Filled by the callbacks while the loop runs and read from the test thread, so both lists are
// touched only under the mutex.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::optional<std::string>, bool>> reopen;
    std::vector<bool> reopen_system_audio;
};

class RecorderLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test keeps both senders and the loop gets the receivers. Dropping m_messages is
        // therefore what ends the capture stream.
        auto [sender, receiver] = qrt::unbounded_channel<CaptureMessage>();
        m_messages = std::move(sender);
        auto [notice_sender, notices] = qrt::unbounded_channel<quelto_audio::SpeakerNotice>();
        m_notices = std::move(notice_sender);

        // The sink, the shared flags and the wait counter are handed over as shared pointers, so
        // the fixture can still read them once the loop has returned and its inputs are gone.
        quelto_audio::RecorderLoopInputs inputs;
        inputs.on_frame = m_sink;
        inputs.capture.stream = std::make_unique<ScriptedStream>(std::move(receiver), m_waits);
        inputs.capture.reopen = [this](std::optional<std::string> device, bool force) {
            std::lock_guard lock(m_calls.mutex);
            m_calls.reopen.emplace_back(std::move(device), force);
        };
        inputs.capture.reopen_system_audio = [this](bool echo) {
            std::lock_guard lock(m_calls.mutex);
            m_calls.reopen_system_audio.push_back(echo);
        };
        inputs.setup.echo_control = true;
        inputs.setup.mic_device = "Desk Mic";
        inputs.backup_dir = "/nowhere/1";
        inputs.shared = m_shared;
        inputs.notices = std::move(notices);
        // The lambda is mutable because it moves inputs on into the loop. m_report is written on
        // this thread without a lock, so it may be read only after the join in finish().
        m_loop = std::thread([this, inputs = std::move(inputs)]() mutable {
            m_report = quelto_audio::recorder_loop(std::move(inputs));
        });
    }
    // A failed ASSERT leaves a test before finish(), with the loop still running. Stopping and
    // joining here keeps the thread from outliving the members it uses; destroying a joinable
    // std::thread would also terminate the process.
    void TearDown() override {
        m_shared->stop.store(true);
        if (m_loop.joinable()) m_loop.join();
    }
    // Joins without asking for a stop: the caller must already have set the flag, sent a fatal
    // message or closed the sender, or this blocks forever. Call it once per test, since a second
    // join() throws.
    RecordingReport finish() {
        m_loop.join();
        return m_report;
    }
    bool wait_for_frames(std::size_t n) {
        return testkit_wait([&] { return m_sink->frames.load() >= n; });
    }
    static bool testkit_wait(const std::function<bool()>& ready) { return testkit::wait_until(ready, 30s); }

    // Constructed with the fixture, before SetUp() starts the thread, so the loop's first records
    // are captured too.
    qlog::Capture m_logs;
    std::shared_ptr<CountingSink> m_sink = std::make_shared<CountingSink>();
    std::shared_ptr<quelto_audio::detail::LoopShared> m_shared = std::make_shared<quelto_audio::detail::LoopShared>();
    std::shared_ptr<std::atomic<int>> m_waits = std::make_shared<std::atomic<int>>(0);
    qrt::Sender<CaptureMessage> m_messages;
    qrt::Sender<quelto_audio::SpeakerNotice> m_notices;
    Calls m_calls;
    RecordingReport m_report;
    std::thread m_loop;
};

TEST_F(RecorderLoopTest, StopWhileNothingArrivesEndsWithinOneWait) {
    // Once the counter has moved, the loop has reached a timed wait, so the stop meets an idle
    // loop and not one still starting.
    ASSERT_TRUE(testkit_wait([&] { return m_waits->load() >= 1; })) << "the loop never waited on the stream";
    const auto asked = std::chrono::steady_clock::now();
    const int waits_before = m_waits->load();
    m_shared->stop.store(true);
    const RecordingReport report = finish();
    std::cout << "ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms after the stop\n";
    // The wait under way when the stop came, and at most one begun before the loop looked.
    EXPECT_LE(m_waits->load() - waits_before, 1);
    EXPECT_FALSE(report.error);
    // No frame was ever sent, so the length is exactly zero, while the folder from the inputs is
    // still passed through to the report.
    EXPECT_EQ(report.seconds, 0.0);
    EXPECT_EQ(report.backup_dir, std::filesystem::path("/nowhere/1"));
}

TEST_F(RecorderLoopTest, FramesAndFillersReachThePage) {
    m_messages.send(frame(0.5f));
    m_messages.send(frame(0.0f, true));
    ASSERT_TRUE(wait_for_frames(2));
    m_shared->stop.store(true);
    const RecordingReport report = finish();
    // Each sample pair is two 16-bit values, 4 bytes, so a frame is 1,920 * 4 = 7,680 bytes. The
    // filler is sent at full size like the live frame.
    EXPECT_EQ(m_sink->bytes.load(), 2u * 7680u);
    // Fillers count as recorded time: 3,840 pairs / 16,000 = 0.24 s.
    EXPECT_DOUBLE_EQ(report.seconds, 2 * 1920 / 16000.0);
    EXPECT_EQ(report.frames_total, 0u) << "no canceller ran: the gate stays out";
}

// A failed lane (either one) is listed once and raises the tray's flag, which is logged; a
// reopen of the other lane changes nothing, a reopen of the failed one logs, clears the flag
// and says how long it was up.
class RecorderLoopLanes : public RecorderLoopTest, public ::testing::WithParamInterface<CaptureSource> {};

TEST_P(RecorderLoopLanes, FailureRaisesTheFlagUntilTheReopen) {
    const CaptureSource lane = GetParam();
    const CaptureSource other = lane == CaptureSource::Mic ? CaptureSource::Speaker : CaptureSource::Mic;
    const audio_actual::CaptureError error(audio_actual::CaptureError::Code::MicStreamEnded);
    // The same failure is sent twice on purpose: each message is logged, but the flag may be
    // raised only once, which the last check of this test confirms.
    m_messages.send(audio_actual::LaneFailed{lane, error});
    m_messages.send(audio_actual::LaneFailed{lane, error});
    // Seeing both records proves that the repeated failure has been handled before any lane is
    // reopened.
    ASSERT_TRUE(testkit_wait([&] { return m_logs.count(quelto_audio::msg_channel_failed) == 2; }));
    EXPECT_EQ(m_logs.first(quelto_audio::msg_channel_failed)->field("error"), "mic_stream_ended");
    // The flag and its log record are waited for separately, so the test does not depend on which
    // the loop sets first.
    ASSERT_TRUE(testkit_wait([&] { return m_shared->mic_trouble.load(); }));
    const auto raised = m_logs.wait_for(quelto_audio::msg_trouble_raised, 5s);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->level, qlog::Level::warn);
    EXPECT_EQ(raised->field("channels"), "[" + std::string(audio_actual::to_string(lane)) + "]");
    // The trouble comes from the failed lane alone, not from the silence watch.
    EXPECT_EQ(raised->field("mic_silent"), "false");

    // The other lane's message goes first. Messages are taken in order, so once the failed lane's
    // reopen is logged this one has been handled, and a count of 1 shows that it logged nothing.
    m_messages.send(audio_actual::LaneOpened{other, std::nullopt});
    m_messages.send(audio_actual::LaneOpened{lane, std::string("Desk Mic")});
    const auto reopened = m_logs.wait_for(quelto_audio::msg_channel_reopened, 30s);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->field("channel"), audio_actual::to_string(lane));
    EXPECT_EQ(m_logs.count(quelto_audio::msg_channel_reopened), 1u) << "the other lane was not failed";
    EXPECT_TRUE(testkit_wait([&] { return !m_shared->mic_trouble.load(); }));
    const auto cleared = m_logs.wait_for(quelto_audio::msg_trouble_cleared, 5s);
    ASSERT_TRUE(cleared);
    // A missing field becomes -1 and fails the lower bound, rather than passing as zero.
    const double seconds = std::stod(cleared->field("seconds").value_or("-1"));
    EXPECT_GE(seconds, 0.0);
    // The flag cannot have been up for longer than the gap between the two records; half a second
    // is allowed for the delay between changing state and logging it.
    EXPECT_LE(seconds, std::chrono::duration<double>(cleared->time - raised->time).count() + 0.5);
    EXPECT_EQ(m_logs.count(quelto_audio::msg_trouble_raised), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, RecorderLoopLanes, ::testing::Values(CaptureSource::Mic, CaptureSource::Speaker),
                         [](const auto& info) { return std::string(audio_actual::to_string(info.param)); });

// Notices: an output change with headphones turns the capture's canceller off; a widen
// request keeps it on.
TEST_F(RecorderLoopTest, NoticesReopenTheSystemAudio) {
    m_notices.send(quelto_audio::OutputChanged{true});
    m_notices.send(quelto_audio::OutputChanged{std::nullopt});
    m_notices.send(quelto_audio::Reopen{});
    // The lock is taken anew on each poll and released in between, so the loop's callback can get
    // in to append.
    ASSERT_TRUE(testkit_wait([&] {
        std::lock_guard lock(m_calls.mutex);
        return m_calls.reopen_system_audio.size() == 3;
    }));
    std::lock_guard lock(m_calls.mutex);
    // One entry per notice, in the order sent: headphones give false, an unknown output gives
    // true, and the widen request keeps true because the last output was not headphones.
    EXPECT_EQ(m_calls.reopen_system_audio, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(m_logs.first(quelto_audio::msg_new_default_output)->field("echo_control"), "false");
    EXPECT_TRUE(m_logs.has(quelto_audio::msg_reopening_system_audio));
}

// The fatal field picks how the capture ends: a CaptureFatal message when true, a closed channel
// when false. The error text is expected both in the report and in the log record.
struct EarlyEnd {
    const char* name;
    bool fatal;
    const char* error;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }

class RecorderLoopEarlyEnd : public RecorderLoopTest, public ::testing::WithParamInterface<EarlyEnd> {};

// The capture failing for good or its stream ending: an error event, the tray's flag up, and
// the reason in the report with the seconds sent until then.
TEST_P(RecorderLoopEarlyEnd, LogsRaisesTheFlagAndReports) {
    m_messages.send(frame(0.5f));
    // The frame must be through before the end is provoked, which fixes the reported length at
    // 1,920 / 16,000 = 0.12 s.
    ASSERT_TRUE(wait_for_frames(1));
    if (GetParam().fatal) {
        m_messages.send(audio_actual::CaptureFatal{audio_actual::CaptureError(audio_actual::CaptureError::Code::SpeakerResampleFailed)});
    } else {
        // This is the only sender, so resetting it closes the channel and the stream runs dry.
        m_messages.reset();
    }
    // The stop flag is never set here, so the join returns only if the loop ends by itself.
    const RecordingReport report = finish();
    EXPECT_EQ(report.error, GetParam().error);
    EXPECT_DOUBLE_EQ(report.seconds, 0.12);
    const auto logged = m_logs.first(quelto_audio::msg_loop_ended_early);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, qlog::Level::error);
    EXPECT_EQ(logged->field("error"), GetParam().error);
    // No polling is needed: the loop has been joined, so the flag has its final value.
    EXPECT_TRUE(m_shared->mic_trouble.load());
}

INSTANTIATE_TEST_SUITE_P(Ends, RecorderLoopEarlyEnd,
                         ::testing::Values(EarlyEnd{"CaptureFailed", true, "speaker_resample_failed"},
                                           EarlyEnd{"StreamEnded", false, "capture stream ended"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
