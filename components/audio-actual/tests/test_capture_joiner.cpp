#include "detail/joiner.h"
#include "fake_echo.h"

#include "log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace audio_actual;
using namespace audio_actual::detail;
using namespace std::chrono_literals;

namespace {

constexpr auto Mic = CaptureSource::Mic;
constexpr auto Speaker = CaptureSource::Speaker;

std::vector<float> chunk_of(float value, std::size_t n = 1920) { return std::vector<float>(n, value); }

// A joiner on its own thread with a manual clock; the test plays both lanes and the consumer.
struct JoinerRig {
    qrt::ManualClock clock;
    qrt::Sender<LaneEvent> events;
    qrt::Receiver<CaptureMessage> out;
    qrt::CancelToken cancel;
    std::shared_ptr<std::atomic<bool>> echo_switch;
    std::shared_ptr<fake::Echo> echo = std::make_shared<fake::Echo>();
    std::thread thread;

    explicit JoinerRig(bool echo_on = false, bool start = true) : echo_switch(std::make_shared<std::atomic<bool>>(echo_on)) {
        if (start) this->start();
    }
    void start() {
        auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
        auto [otx, orx] = qrt::channel<CaptureMessage>(output_capacity);
        events = std::move(etx);
        out = std::move(orx);
        JoinerArgs args{std::move(erx), std::move(otx), cancel, echo_switch, echo, 1920, 16000, &clock};
        thread = std::thread([args = std::move(args)]() mutable { join_lanes(std::move(args)); });
    }
    ~JoinerRig() {
        cancel.cancel();
        out.close();
        if (thread.joinable()) thread.join();
    }

    void opened(CaptureSource s) { events.send(LaneOpened{s, s == Mic ? std::optional<std::string>("TestMic") : std::nullopt}); }
    void failed(CaptureSource s) { events.send(LaneFailed{s, CaptureError::lane_init(s, "audio stream ended")}); }
    void chunk(CaptureSource s, float value, std::size_t n = 1920) { events.send(LaneChunk{s, chunk_of(value, n)}); }

    CaptureMessage next() {
        auto r = out.recv_until(std::chrono::steady_clock::now() + 10s);
        if (!r) {
            ADD_FAILURE() << "no message: " << qrt::to_string(r.error());
            return CaptureFatal{CaptureError(CaptureError::Code::MicStreamEnded)};
        }
        return std::move(r).value();
    }
    // Everything the joiner sends up to the Opened message of `live` (re-announcing a lane that is
    // already up changes nothing), so that "nothing was sent" can be checked without sleeping.
    std::vector<AudioFrame> settle(CaptureSource live) {
        opened(live);
        std::vector<AudioFrame> frames;
        for (;;) {
            auto m = next();
            if (auto* f = std::get_if<AudioFrame>(&m)) frames.push_back(*f);
            else if (auto* o = std::get_if<LaneOpened>(&m); o && o->source == live) return frames;
            else if (std::holds_alternative<CaptureFatal>(m)) return frames;
        }
    }
    void both_up() {
        opened(Mic);
        opened(Speaker);
        ASSERT_TRUE(std::holds_alternative<LaneOpened>(next()));
        ASSERT_TRUE(std::holds_alternative<LaneOpened>(next()));
    }
};

AudioFrame frame_of(const CaptureMessage& m) {
    auto* f = std::get_if<AudioFrame>(&m);
    if (!f) {
        ADD_FAILURE() << "expected a frame, got message #" << m.index();
        return {};
    }
    return *f;
}

} // namespace

TEST(Joiner, OpenedIsForwardedWithTheDeviceName) {
    JoinerRig rig;
    rig.opened(Mic);
    auto m = rig.next();
    auto* o = std::get_if<LaneOpened>(&m);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->source, Mic);
    EXPECT_EQ(o->device, "TestMic");
}

TEST(Joiner, PairsChunksOfBothLanesInOrder) {
    JoinerRig rig;
    rig.both_up();
    rig.chunk(Mic, 1.0f);
    rig.chunk(Mic, 2.0f);
    rig.chunk(Speaker, -1.0f);
    rig.chunk(Speaker, -2.0f);
    for (float v : {1.0f, 2.0f}) {
        auto f = frame_of(rig.next());
        EXPECT_FALSE(f.filler);
        EXPECT_EQ((*f.mic)[0], v);
        EXPECT_EQ((*f.speaker)[0], -v);
        EXPECT_EQ(f.extra, nullptr) << "echo cancellation is off";
    }
}

TEST(Joiner, FifthLoneChunkReleasesTheOldestWithZeros) {
    JoinerRig rig;
    rig.both_up();
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) rig.chunk(Mic, v);
    EXPECT_TRUE(rig.settle(Speaker).empty()) << "four chunks wait for the other lane";
    rig.chunk(Mic, 5.0f);
    auto frames = rig.settle(Speaker);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ((*frames[0].mic)[0], 1.0f);
    EXPECT_EQ(*frames[0].speaker, chunk_of(0.0f));
    rig.chunk(Mic, 6.0f);
    frames = rig.settle(Speaker);
    ASSERT_EQ(frames.size(), 1u) << "from now on each chunk releases one frame";
    EXPECT_EQ((*frames[0].mic)[0], 2.0f);
    // Four stay queued: the speaker's chunks pair with them, oldest first.
    rig.chunk(Speaker, -3.0f);
    frames = rig.settle(Speaker);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ((*frames[0].mic)[0], 3.0f);
    EXPECT_EQ((*frames[0].speaker)[0], -3.0f);
}

TEST(Joiner, ThirtyFirstChunkDropsTheOldestOfThatQueueOnly) {
    qlog::Capture capture;
    qrt::ManualClock clock;
    auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
    auto [otx, orx] = qrt::channel<CaptureMessage>(64);
    Joiner joiner(JoinerArgs{std::move(erx), std::move(otx), qrt::CancelToken(),
                             std::make_shared<std::atomic<bool>>(false), nullptr, 1920, 16000, &clock});
    ASSERT_TRUE(joiner.handle(LaneChunk{Speaker, chunk_of(-1.0f)}));
    for (int i = 1; i <= 30; ++i) ASSERT_TRUE(joiner.handle(LaneChunk{Mic, chunk_of(static_cast<float>(i))}));
    EXPECT_EQ(capture.count("mic_queue_overflow"), 0u);
    EXPECT_EQ(joiner.queued(Mic), 30u);
    ASSERT_TRUE(joiner.handle(LaneChunk{Mic, chunk_of(31.0f)}));
    EXPECT_EQ(joiner.queued(Mic), 30u);
    EXPECT_EQ(joiner.queued(Speaker), 1u);
    ASSERT_EQ(capture.count("mic_queue_overflow"), 1u);
    auto event = *capture.first("mic_queue_overflow");
    EXPECT_EQ(event.level, qlog::Level::warn);
    EXPECT_EQ(event.target, "audio_actual::capture::joiner");
    EXPECT_TRUE(event.fields.empty());
    // The oldest microphone chunk (1) is gone: the next pair starts with chunk 2.
    ASSERT_TRUE(joiner.handle(LaneOpened{Mic, std::nullopt}));
    ASSERT_TRUE(joiner.handle(LaneOpened{Speaker, std::nullopt}));
    ASSERT_TRUE(joiner.pair());
    orx.try_recv();
    orx.try_recv();
    auto f = frame_of(*orx.try_recv());
    EXPECT_EQ((*f.mic)[0], 2.0f);
    EXPECT_EQ((*f.speaker)[0], -1.0f);
}

TEST(Joiner, SpeakerOverflowHasItsOwnEvent) {
    qlog::Capture capture;
    qrt::ManualClock clock;
    auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
    auto [otx, orx] = qrt::channel<CaptureMessage>(8);
    Joiner joiner(JoinerArgs{std::move(erx), std::move(otx), qrt::CancelToken(),
                             std::make_shared<std::atomic<bool>>(false), nullptr, 1920, 16000, &clock});
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(joiner.handle(LaneChunk{Speaker, chunk_of(0.5f)}));
    EXPECT_EQ(capture.count("speaker_queue_overflow"), 1u);
    EXPECT_EQ(capture.count("mic_queue_overflow"), 0u);
}

TEST(Joiner, FailedMicLeavesTheSpeakerAloneWithZeros) {
    JoinerRig rig(true);
    rig.both_up();
    rig.chunk(Mic, 1.0f);
    rig.chunk(Mic, 2.0f);
    rig.failed(Mic);
    auto m = rig.next();
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(m));
    EXPECT_EQ(std::get<LaneFailed>(m).error.text(), "microphone capture initialization failed: audio stream ended");
    EXPECT_EQ(rig.echo->log->resets.load(), 1) << "a lane failure resets the canceller";
    EXPECT_EQ(rig.echo->log->probes_built.load(), 2) << "and rebuilds the probe";
    rig.chunk(Speaker, -1.0f);
    auto f = frame_of(rig.next());
    EXPECT_EQ(*f.mic, chunk_of(0.0f)) << "the failed lane's queue was dropped";
    EXPECT_EQ((*f.speaker)[0], -1.0f);
    EXPECT_EQ(f.extra, nullptr);
    EXPECT_TRUE(rig.settle(Speaker).empty()) << "no silence is owed while one lane is up";
}

TEST(Joiner, EchoCancelledSliceOnlyWithBothLanesUp) {
    JoinerRig rig(true);
    rig.both_up();
    EXPECT_EQ(rig.echo->log->cancellers_built.load(), 1);
    EXPECT_EQ(rig.echo->log->probes_built.load(), 1);
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    auto f = frame_of(rig.next());
    ASSERT_NE(f.extra, nullptr);
    EXPECT_FLOAT_EQ((*f.extra)[0], 0.4f);
    EXPECT_FLOAT_EQ((*f.mic)[0], 0.8f) << "the frame keeps the raw microphone";
    EXPECT_EQ(rig.echo->log->aligned.load(), 1);
}

TEST(Joiner, AlignmentChangeResetsTheCancellerBeforeItsStep) {
    JoinerRig rig(true);
    rig.both_up();
    rig.echo->log->alignment_changes = true;
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    auto f = frame_of(rig.next());
    EXPECT_NE(f.extra, nullptr);
    EXPECT_EQ(rig.echo->log->resets_at_process.load(), 1);
}

TEST(Joiner, EchoStepFailureLogsAndSendsTheFrameWithoutExtra) {
    qlog::Capture capture;
    JoinerRig rig(true);
    rig.both_up();
    rig.echo->log->process_fails = true;
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    auto f = frame_of(rig.next());
    EXPECT_EQ(f.extra, nullptr);
    auto event = capture.wait_for("aec_failed", 30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, qlog::Level::warn);
    EXPECT_EQ(event->target, "audio_actual::capture::stream");
    EXPECT_EQ(event->field("error.message"), "MissingOutput(\"Identity_1\")");
    rig.echo->log->process_fails = false;
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    EXPECT_NE(frame_of(rig.next()).extra, nullptr) << "the canceller stays for the next pair";
}

TEST(Joiner, ThrowingProbeIsLoggedAndThePairStillGoesOut) {
    qlog::Capture capture;
    JoinerRig rig(true);
    rig.both_up();
    rig.echo->log->probe_throws = true;
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    auto f = frame_of(rig.next());
    ASSERT_NE(f.extra, nullptr);
    EXPECT_FLOAT_EQ((*f.extra)[0], 0.4f);
    EXPECT_TRUE(capture.wait_for("audio_sync_probe_panicked", 30s));
}

TEST(Joiner, EchoSwitchIsAppliedAtTheNextLaneEvent) {
    JoinerRig rig(true);
    rig.both_up();
    rig.echo_switch->store(false);
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    EXPECT_EQ(frame_of(rig.next()).extra, nullptr);
    rig.echo_switch->store(true);
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    EXPECT_NE(frame_of(rig.next()).extra, nullptr);
    EXPECT_EQ(rig.echo->log->cancellers_built.load(), 2);
    EXPECT_EQ(rig.echo->log->probes_built.load(), 2);
}

TEST(Joiner, NoCancellerMeansNoProbeAndNoExtra) {
    JoinerRig rig(true, false);
    rig.echo->log->build_fails = true;
    rig.start();
    rig.both_up();
    rig.chunk(Mic, 0.8f);
    rig.chunk(Speaker, 0.1f);
    EXPECT_EQ(frame_of(rig.next()).extra, nullptr);
    EXPECT_EQ(rig.echo->log->probes_built.load(), 0);
}

TEST(Joiner, FillsTheOutageOfBothLanesWithSilenceUpToTheClock) {
    JoinerRig rig;
    rig.both_up();
    rig.chunk(Mic, 0.3f);
    rig.chunk(Speaker, 0.3f);
    frame_of(rig.next());
    rig.clock.advance(1s);
    rig.failed(Mic);
    rig.failed(Speaker);
    std::uint64_t filled = 0;
    std::size_t failures = 0;
    auto take = [&](const CaptureMessage& m) {
        if (std::holds_alternative<LaneFailed>(m)) {
            ++failures;
            return true;
        }
        if (auto* f = std::get_if<AudioFrame>(&m)) {
            EXPECT_TRUE(f->filler);
            EXPECT_EQ(f->mic, f->speaker) << "one zero slice for both lanes";
            EXPECT_EQ(f->extra, nullptr);
            EXPECT_LE(f->mic->size(), 1920u);
            EXPECT_TRUE(std::all_of(f->mic->begin(), f->mic->end(), [](float x) { return x == 0.0f; }));
            filled += f->mic->size();
            return true;
        }
        return false;
    };
    while (failures < 2 || filled < 16000) ASSERT_TRUE(take(rig.next()));
    EXPECT_EQ(filled, 16000u) << "one second owed at the moment both lanes went down";
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 30000ms));
    rig.clock.advance(2500ms);
    rig.opened(Mic);
    for (;;) {
        auto m = rig.next();
        if (take(m)) continue;
        ASSERT_TRUE(std::holds_alternative<LaneOpened>(m));
        break;
    }
    EXPECT_EQ(filled, 56000u) << "16,000 x 3.5 s";
}

TEST(Joiner, NoSilenceBeforeTheFirstPair) {
    JoinerRig rig;
    rig.both_up();
    rig.failed(Mic);
    rig.failed(Speaker);
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    rig.clock.advance(3s);
    rig.opened(Mic);
    EXPECT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
}

TEST(Joiner, EndOfTheLaneEventsDropsQueuedChunks) {
    JoinerRig rig;
    rig.both_up();
    rig.chunk(Mic, 1.0f);
    rig.chunk(Mic, 2.0f);
    rig.events.reset();
    EXPECT_EQ(rig.out.recv(), std::nullopt) << "no frame; the output ends";
    rig.thread.join();
}

TEST(Joiner, EndsWhenTheConsumerIsGone) {
    JoinerRig rig;
    rig.both_up();
    rig.out.close();
    rig.chunk(Mic, 1.0f);
    rig.chunk(Speaker, 1.0f);
    rig.thread.join();
    EXPECT_TRUE(rig.events.is_closed());
}
