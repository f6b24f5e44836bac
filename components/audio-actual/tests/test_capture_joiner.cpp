#include "audio_actual/detail/joiner.h"
#include "fake_echo.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

using namespace audio_actual;
using namespace audio_actual::detail;
using namespace std::chrono_literals;

namespace {

using enum CaptureSource;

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
    // `backlog` sends what is waiting for the joiner before it runs (it was busy, as while it
    // builds its canceller).
    void start(const std::function<void()>& backlog = {}) {
        auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
        auto [otx, orx] = qrt::channel<CaptureMessage>(output_capacity);
        events = std::move(etx);
        out = std::move(orx);
        if (backlog) backlog();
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
    void send(LaneChunk chunk) { events.send(std::move(chunk)); }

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
    // Both lanes fail; their two failures are taken.
    void both_down() {
        failed(Mic);
        failed(Speaker);
        ASSERT_TRUE(std::holds_alternative<LaneFailed>(next()));
        ASSERT_TRUE(std::holds_alternative<LaneFailed>(next()));
    }
    // Both lanes up and one pair sent: the time base starts.
    void first_pair() {
        both_up();
        chunk(Mic, 0.3f);
        chunk(Speaker, 0.3f);
        ASSERT_TRUE(std::holds_alternative<AudioFrame>(next()));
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

// A lane whose every sample holds its capture time: 1,000 plus the sample's index on a timeline
// shared by both lanes (exact in f32), so that a frame shows how far apart its lanes are.
struct TimedLane {
    CaptureSource source;
    std::int64_t start; // timeline index of the lane's first sample
    std::int64_t next = 0;

    LaneChunk chunk() {
        std::vector<float> samples(1920);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 1000.0f + float(start + next + std::int64_t(i));
        std::optional<qrt::Instant> stamp;
        if (next == 0) stamp = qrt::Instant{} + std::chrono::hours(1000) + std::chrono::nanoseconds(start * 62'500);
        next += 1920;
        return LaneChunk{source, std::move(samples), stamp};
    }
};

// The stamp a TimedLane gives the timeline's sample 0.
qrt::Instant mic_origin() { return qrt::Instant{} + std::chrono::hours(1000); }

struct StartCase {
    const char* name;
    CaptureSource first;
    std::int64_t second_after; // samples between the lanes' first samples
    std::size_t first_chunks_before; // chunks of the first lane before the second opens
};

// Held chunks wait for the second lane's first start; from the fifth on, one goes out alone.
bool first_went_out_alone(const StartCase& c) { return c.first_chunks_before >= release_after_chunks; }

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class JoinerStart : public ::testing::TestWithParam<StartCase> {};

// The lane that opens second starts pairing at the capture instant of the other lane's oldest
// queued sample: each frame's lanes lie within 16 samples (1 ms) of each other, and no sample of
// either lane is lost, its first one included (one captured before that instant comes late).
// While the second lane's first start is under way, the first lane's chunks wait for it, so
// that every sample the second lane captured after the first lane began has its counterpart
// (the echo reference of a microphone that opened second).
TEST_P(JoinerStart, LanesArePairedByCaptureTime) {
    const auto c = GetParam();
    const CaptureSource second = c.first == Mic ? Speaker : Mic;
    TimedLane first_lane{c.first, 0}, second_lane{second, c.second_after};
    JoinerRig rig;
    std::vector<AudioFrame> frames;
    auto open = [&](CaptureSource s) {
        rig.opened(s);
        ASSERT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
    };
    open(c.first);
    if (c.first_chunks_before > 0) {
        for (std::size_t k = 0; k < c.first_chunks_before; ++k) rig.send(first_lane.chunk());
        frames = rig.settle(c.first);
        ASSERT_EQ(frames.size(), first_went_out_alone(c) ? 1u : 0u);
        open(second);
    } else {
        open(second);
        rig.send(first_lane.chunk());
        rig.send(first_lane.chunk());
    }
    rig.send(second_lane.chunk());
    for (int k = 0; k < 8; ++k) {
        rig.send(first_lane.chunk());
        rig.send(second_lane.chunk());
    }
    for (auto& f : rig.settle(c.first)) frames.push_back(std::move(f));

    std::size_t paired = 0;
    float last_first = 0.0f, last_second = 0.0f;
    std::optional<float> first_of_first, first_of_second;
    std::size_t unpaired_second = 0; // captured after the first lane began, paired with zeros
    for (const auto& f : frames) {
        const auto& a = c.first == Mic ? *f.mic : *f.speaker;
        const auto& b = c.first == Mic ? *f.speaker : *f.mic;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != 0.0f && !first_of_first) first_of_first = a[i];
            if (b[i] != 0.0f && !first_of_second) first_of_second = b[i];
            if (a[i] != 0.0f) {
                if (last_first != 0.0f) {
                    ASSERT_EQ(a[i], last_first + 1.0f) << "a sample of the first lane was lost";
                }
                last_first = a[i];
            }
            if (b[i] != 0.0f) {
                if (last_second != 0.0f) {
                    ASSERT_EQ(b[i], last_second + 1.0f) << "a sample of the second lane was lost";
                }
                last_second = b[i];
            }
            if (a[i] != 0.0f && b[i] != 0.0f) {
                ASSERT_LE(std::abs(a[i] - b[i]), 16.0f) << "frame sample " << i;
                ++paired;
            }
            if (b[i] >= 1000.0f && a[i] == 0.0f) ++unpaired_second;
        }
    }
    if (!first_went_out_alone(c)) {
        EXPECT_EQ(unpaired_second, 0u) << "second-lane samples without their counterpart";
    }
    EXPECT_EQ(first_of_first, 1000.0f) << "the first lane's first sample";
    EXPECT_EQ(first_of_second, 1000.0f + float(c.second_after)) << "the second lane's first sample";
    std::printf("[ METRICS  ] %s: %zu frames, %zu samples paired\n", c.name, frames.size(), paired);
    EXPECT_GE(paired, 6u * 1920u);
}

INSTANTIATE_TEST_SUITE_P(
    Openings, JoinerStart,
    ::testing::Values(StartCase{"speaker 1,900 samples after the microphone's first frame", Mic, 1900, 5},
                      StartCase{"microphone 1,900 samples after the speaker's first frame", Speaker, 1900, 5},
                      StartCase{"speaker 1,900 samples after two queued microphone chunks", Mic, 1900, 0},
                      StartCase{"microphone 1,900 samples after two queued speaker chunks", Speaker, 1900, 0},
                      StartCase{"speaker 5,000 samples after the microphone's first frame", Mic, 5000, 5},
                      StartCase{"speaker 300 samples before the microphone's queued chunks", Mic, -300, 0},
                      StartCase{"microphone 300 samples before the speaker's queued chunks", Speaker, -300, 0},
                      StartCase{"microphone 1,000 samples into the speaker's first frame", Speaker, 1000, 5},
                      StartCase{"microphone opening 290 samples after the speaker's first chunk", Speaker, 290, 1},
                      StartCase{"speaker opening 3,000 samples after two held microphone chunks", Mic, 3000, 2}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Without time stamps the lanes pair by count, as they arrive.
TEST(Joiner, LanesWithoutTimeStampsPairByCount) {
    JoinerRig rig;
    rig.both_up();
    rig.send(LaneChunk{Mic, chunk_of(1.0f)});
    rig.send(LaneChunk{Speaker, chunk_of(-1.0f, 1000)});
    auto f = frame_of(rig.next());
    EXPECT_EQ(*f.mic, chunk_of(1.0f));
    EXPECT_EQ(*f.speaker, chunk_of(-1.0f, 1000));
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

// Both lanes are down and the consumer takes each frame slower than the clock runs (a loaded
// machine, a heavy echo engine), so the joiner is always behind with its silence. A lane that
// comes back meanwhile is still announced, after the silence owed up to it.
TEST(Joiner, LaneBackIsAnnouncedWhileTheConsumerLagsBehindTheSilence) {
    JoinerRig rig;
    rig.first_pair();
    rig.both_down();
    rig.clock.advance(10s); // more silence owed than the output holds
    rig.opened(Speaker);
    for (int taken = 0; taken < 400; ++taken) {
        auto m = rig.next();
        if (std::holds_alternative<LaneOpened>(m)) return;
        ASSERT_TRUE(frame_of(m).filler);
        rig.clock.advance(240ms); // two frames' time for each frame taken
    }
    FAIL() << "the system audio's return was never announced";
}

namespace {
// Takes filler frames until `total` samples of silence came; false on anything else.
bool take_fillers(JoinerRig& rig, std::uint64_t total, std::uint64_t& filled) {
    while (filled < total) {
        auto f = frame_of(rig.next());
        if (!f.filler || !f.mic) return false;
        filled += f.mic->size();
    }
    return true;
}
} // namespace

// The server dies with the microphone one chunk ahead: that chunk is paired only when the
// system audio is declared down five seconds later. The silence still starts where the
// samples sent so far end, not at that late pairing.
TEST(Joiner, SilenceStartsWhereTheSentSamplesEndNotAtALatePairing) {
    JoinerRig rig;
    rig.first_pair();
    rig.chunk(Mic, 0.4f); // waits for its partner
    rig.clock.advance(5s);
    rig.failed(Speaker);
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    auto late = frame_of(rig.next());
    EXPECT_FALSE(late.filler);
    EXPECT_EQ((*late.mic)[0], 0.4f);
    rig.failed(Mic);
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    std::uint64_t filled = 0;
    ASSERT_TRUE(take_fillers(rig, 78080, filled));
    EXPECT_EQ(filled, 78080u) << "16,000 x (5 s - the two chunks sent)";
}

// The first pair is taken 1.2 s after its audio was captured (a loaded machine at the start):
// the time base starts at the capture time, so an outage right after owes that 1.2 s too.
TEST(Joiner, TimeBaseStartsWhenTheFirstPairWasCaptured) {
    JoinerRig rig;
    rig.both_up();
    const auto captured = rig.clock.now() - 1200ms - 120ms;
    rig.send(LaneChunk{Mic, chunk_of(0.3f), captured});
    rig.send(LaneChunk{Speaker, chunk_of(0.3f), captured});
    EXPECT_FALSE(frame_of(rig.next()).filler);
    rig.both_down();
    std::uint64_t filled = 0;
    for (const auto& f : rig.settle(Mic)) {
        ASSERT_TRUE(f.filler);
        filled += f.mic->size();
    }
    EXPECT_EQ(filled, 19200u) << "16,000 x 1.2 s";
}

// A stamp from another clock (far in the past, or ahead of now) is not trusted.
TEST(Joiner, TimeBaseIgnoresAStampFromAnotherClock) {
    for (auto offset : {-std::chrono::duration_cast<qrt::Duration>(1h), std::chrono::duration_cast<qrt::Duration>(1h)}) {
        JoinerRig rig;
        rig.both_up();
        rig.send(LaneChunk{Mic, chunk_of(0.3f), rig.clock.now() + offset});
        rig.send(LaneChunk{Speaker, chunk_of(0.3f), rig.clock.now() + offset});
        EXPECT_FALSE(frame_of(rig.next()).filler);
        rig.failed(Mic);
        rig.failed(Speaker);
        ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
        ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
        EXPECT_TRUE(rig.settle(Mic).empty()) << "nothing owed at the moment of pairing";
    }
}

// The system audio fails and comes back three seconds later while the microphone, still
// counted as up, delivered nothing: the gap up to the returning lane's first chunk is silence.
TEST(Joiner, LaneBackWhileTheOtherWasSilentGetsTheGapFilled) {
    JoinerRig rig;
    rig.first_pair();
    rig.failed(Speaker);
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    rig.clock.advance(3s);
    rig.opened(Speaker);
    std::uint64_t filled = 0;
    for (;;) {
        auto m = rig.next();
        if (auto* f = std::get_if<AudioFrame>(&m)) {
            ASSERT_TRUE(f->filler);
            filled += f->mic->size();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<LaneOpened>(m));
        break;
    }
    EXPECT_EQ(filled, 46080u) << "16,000 x (3 s - one chunk)";
}

// A joiner that starts behind (its canceller took two seconds to build) finds the system
// audio's first Opened after the microphone's first chunks, with more chunks of both lanes
// still waiting: the microphone has kept time, so no silence goes out between them.
TEST(Joiner, LaneOpenedWhileTheJoinerCatchesUpOwesNothing) {
    JoinerRig rig(false, false);
    const auto captured = rig.clock.now();
    TimedLane mic{Mic, 0}, speaker{Speaker, 960};
    auto stamp = [&](LaneChunk c) {
        if (c.first_sample_at) c.first_sample_at = captured + (*c.first_sample_at - mic_origin());
        return c;
    };
    rig.start([&] {
        rig.opened(Mic);
        rig.send(stamp(mic.chunk()));
        rig.send(stamp(mic.chunk()));
        rig.opened(Speaker);
        for (int i = 0; i < 8; ++i) {
            rig.send(stamp(speaker.chunk()));
            rig.send(stamp(mic.chunk()));
        }
        rig.clock.advance(2s);
    });
    std::size_t frames = 0;
    for (;;) {
        auto m = rig.next();
        if (auto* f = std::get_if<AudioFrame>(&m)) {
            EXPECT_FALSE(f->filler) << "frame " << frames;
            ++frames;
        } else if (auto* o = std::get_if<LaneOpened>(&m); o && o->source == Speaker) {
            break;
        }
    }
    for (auto& f : rig.settle(Mic)) EXPECT_FALSE(f.filler);
}

// The microphone opens a second before the system audio (a monitor delivers its first audio
// late): four of its chunks wait for the system audio's first start while older ones go out
// alone, so the time sent lags the clock by more than the gap limit. The waiting chunks cover
// that time: the system audio's arrival owes no silence, and every frame is a whole chunk.
TEST(Joiner, LateFirstStartOfTheOtherLaneOwesNoSilence) {
    JoinerRig rig;
    const auto origin = rig.clock.now();
    rig.opened(Mic);
    ASSERT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
    for (int k = 0; k < 8; ++k) {
        rig.clock.advance(k == 0 ? 170ms : 120ms); // delivered 50 ms after its last sample
        rig.send(LaneChunk{Mic, chunk_of(0.3f), k == 0 ? std::optional(origin) : std::nullopt});
    }
    auto frames = rig.settle(Mic);
    ASSERT_EQ(frames.size(), 4u) << "four chunks wait";
    // The joiner handles the system audio's Opened with nothing else waiting.
    for (auto& f : rig.settle(Speaker)) frames.push_back(std::move(f));
    rig.send(LaneChunk{Speaker, chunk_of(0.5f), rig.clock.now() - 170ms});
    for (int k = 0; k < 6; ++k) {
        rig.chunk(Speaker, 0.5f);
        rig.chunk(Mic, 0.3f);
    }
    for (auto& f : rig.settle(Mic)) frames.push_back(std::move(f));
    std::size_t paired = 0;
    for (const auto& f : frames) {
        EXPECT_FALSE(f.filler);
        EXPECT_EQ(f.mic->size(), 1920u);
        EXPECT_EQ(f.speaker->size(), 1920u);
        paired += f.mic->size();
    }
    EXPECT_EQ(paired, 14u * 1920u) << "every microphone chunk, nothing added";
}

// While the other lane keeps time, a lane's return owes nothing.
TEST(Joiner, LaneBackWhileTheOtherKeptTimeOwesNothing) {
    JoinerRig rig;
    rig.both_up();
    rig.failed(Speaker);
    ASSERT_TRUE(std::holds_alternative<LaneFailed>(rig.next()));
    for (int i = 0; i < 25; ++i) {
        rig.chunk(Mic, 0.3f);
        EXPECT_FALSE(frame_of(rig.next()).filler);
        rig.clock.advance(120ms);
    }
    EXPECT_TRUE(rig.settle(Speaker).empty());
}

TEST(Joiner, NoSilenceBeforeTheFirstPair) {
    JoinerRig rig;
    rig.both_up();
    rig.both_down();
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
