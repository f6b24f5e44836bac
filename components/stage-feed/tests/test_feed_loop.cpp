// The feed loop on a fake window source and a hand-moved clock: change detection, the end by
// generation or by a vanished window, and the 200 ms pace.
#include "stage_feed/feed_loop.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace stage_feed;
using namespace std::chrono_literals;

namespace {

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    return Frame{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, grey)};
}

// Serves scripted pictures; each iteration's listing notes the clock and runs `on_list`.
class FakeSource final : public FeedSource {
public:
    FakeSource(qrt::ManualClock& clock) : m_clock(clock) {}

    bool listed(std::uint32_t) override {
        std::lock_guard lock(m_mutex);
        starts.push_back(m_clock.now());
        if (on_list) on_list(starts.size());
        return present;
    }
    const Frame* capture(std::uint32_t) override {
        if (cost > qrt::Duration::zero()) m_clock.advance(cost);
        std::lock_guard lock(m_mutex);
        if (!pictures.empty()) {
            picture = pictures.front();
            pictures.pop_front();
        }
        return picture ? &*picture : nullptr;
    }
    std::size_t iterations() {
        std::lock_guard lock(m_mutex);
        return starts.size();
    }
    void show(std::optional<Frame> next) {
        std::lock_guard lock(m_mutex);
        pictures.push_back(std::move(next));
    }

    std::vector<qrt::Instant> starts;
    std::function<void(std::size_t)> on_list;
    std::atomic<bool> present{true};
    qrt::Duration cost{0};

private:
    qrt::ManualClock& m_clock;
    std::mutex m_mutex;
    std::optional<Frame> picture;
    std::deque<std::optional<Frame>> pictures;
};

struct Seen {
    std::mutex mutex;
    std::vector<StageFrame> frames;
    std::vector<std::uint32_t> gone;
    std::size_t frame_count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

FeedSinks sinks_into(Seen& seen) {
    return {[&seen](StageFrame f) {
                std::lock_guard lock(seen.mutex);
                seen.frames.push_back(std::move(f));
            },
            [&seen](std::uint32_t id) {
                std::lock_guard lock(seen.mutex);
                seen.gone.push_back(id);
            }};
}

// Lets the sleeping loop run one more iteration and waits until it has slept again (or ended).
void next_iteration(qrt::ManualClock& clock, FakeSource& source) {
    auto before = source.iterations();
    ASSERT_TRUE(clock.wait_for_sleepers(1, 30s));
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(testkit::wait_until([&] { return source.iterations() > before; }, 30s));
}

// The loop on a thread of its own; ended (by the generation) before the test's state goes.
struct Running {
    explicit Running(qrt::ManualClock& clock) : m_clock(clock) {}
    ~Running() { stop(); }

    std::atomic<std::uint64_t> generation{1};
    std::atomic<bool> ended{false};

    void start(FakeSource& source, Seen& seen, std::uint32_t window = 77) {
        m_thread = std::jthread([this, &source, &seen, window] {
            stage_feed_loop(FeedTarget{generation, 1, window}, source, sinks_into(seen), m_clock);
            ended = true;
        });
    }
    void stop() {
        if (!m_thread.joinable()) return;
        generation += 1;
        while (!ended) {
            m_clock.advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        m_thread.join();
    }

private:
    qrt::ManualClock& m_clock;
    std::jthread m_thread;
};

} // namespace

TEST(FeedPace, RestOfThePeriodAfterEachIteration) {
    const qrt::Instant start = qrt::Instant{} + 1h;
    struct Case {
        qrt::Duration elapsed, sleep;
    } cases[] = {
        {0ms, 200ms}, {50ms, 150ms}, {199ms, 1ms}, {200ms, 0ms}, {250ms, 0ms}, {-10ms, 200ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pace_delay(start, start + c.elapsed), c.sleep)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count() << " ms";
}

TEST(FeedLoop, SendsAFrameOnlyWhenTheFingerprintChanges) {
    qrt::ManualClock clock;
    FakeSource source(clock);
    Seen seen;
    source.show(solid(400, 300, 90));
    Running run(clock);
    run.start(source, seen);
    for (int i = 0; i < 3; ++i) next_iteration(clock, source);
    EXPECT_EQ(seen.frame_count(), 1u) << "a static picture is sent once";

    // One pixel a few levels darker moves no byte of the fingerprint.
    Frame nudged = solid(400, 300, 90);
    for (int c = 0; c < 3; ++c) nudged.rgba[(150 * 400 + 200) * 4 + c] = 86;
    source.show(nudged);
    next_iteration(clock, source);
    next_iteration(clock, source);
    EXPECT_EQ(seen.frame_count(), 1u);

    source.show(solid(400, 300, 200));
    next_iteration(clock, source);
    next_iteration(clock, source);
    ASSERT_EQ(seen.frame_count(), 2u);

    // A picture that cannot be read sends nothing and the feed goes on.
    source.show(std::nullopt);
    next_iteration(clock, source);
    EXPECT_EQ(seen.frame_count(), 2u);
    run.stop();
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.gone.empty());
    EXPECT_EQ(seen.frames[0].id, 77u);
    EXPECT_EQ(seen.frames[0].width, 400u);
    EXPECT_EQ(seen.frames[0].height, 300u);
    EXPECT_EQ(seen.frames[0].jpeg.rfind("/9j/", 0), 0u) << "Base64 of a JPEG begins with /9j/";
}

TEST(FeedLoop, WideFramesAreSentCappedAndAFailedEncodeIsNotRetried) {
    qrt::ManualClock clock;
    FakeSource source(clock);
    Seen seen;
    source.show(solid(1601, 900, 30));
    Running run(clock);
    run.start(source, seen);
    ASSERT_TRUE(testkit::wait_until([&] { return seen.frame_count() == 1; }, 30s));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.frames[0].width, 1600u);
        EXPECT_EQ(seen.frames[0].height, 899u);
    }
    // Too tall for the codec: its fingerprint replaces the old one, the encode fails; the same
    // picture again is skipped, and a changed one goes out.
    source.show(solid(10, 70000, 120));
    next_iteration(clock, source);
    source.show(solid(10, 70000, 120));
    next_iteration(clock, source);
    EXPECT_EQ(seen.frame_count(), 1u);
    source.show(solid(10, 20, 30));
    next_iteration(clock, source);
    EXPECT_EQ(seen.frame_count(), 2u);
    run.stop();
}

TEST(FeedLoop, AVanishedWindowIsReportedOnceAndEndsTheFeed) {
    qrt::ManualClock clock;
    FakeSource source(clock);
    Seen seen;
    source.show(solid(400, 300, 90));
    Running run(clock);
    run.start(source, seen, 4242);
    next_iteration(clock, source);
    source.present = false;
    ASSERT_TRUE(clock.wait_for_sleepers(1, 30s));
    clock.advance_to_next_deadline();
    ASSERT_TRUE(testkit::wait_until([&] { return run.ended.load(); }, 30s));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.gone, std::vector<std::uint32_t>{4242});
    EXPECT_EQ(seen.frames.size(), 1u);
}

// The generation is read at the top only: a stop during an iteration lets it finish, frame
// and all, and the loop ends without a word.
TEST(FeedLoop, AStopDuringAnIterationLetsItFinish) {
    qrt::ManualClock clock;
    FakeSource source(clock);
    Seen seen;
    Running run(clock);
    source.show(solid(400, 300, 90));
    source.on_list = [&](std::size_t) { run.generation += 1; };
    run.start(source, seen);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 30s));
    clock.advance_to_next_deadline();
    ASSERT_TRUE(testkit::wait_until([&] { return run.ended.load(); }, 30s));
    EXPECT_EQ(source.iterations(), 1u);
    EXPECT_EQ(seen.frame_count(), 1u);
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.gone.empty());
}

TEST(FeedLoop, ALongIterationIsFollowedAtOnceAShortOneAfterTheRestOfThePeriod) {
    {
        qrt::ManualClock clock;
        FakeSource source(clock);
        Seen seen;
        Running run(clock);
        source.cost = 250ms;
        source.show(solid(100, 100, 1));
        source.on_list = [&](std::size_t n) {
            if (n == 3) run.generation += 1;
        };
        run.start(source, seen);
        // Nobody moves the clock but the captures: the loop never sleeps.
        ASSERT_TRUE(testkit::wait_until([&] { return run.ended.load(); }, 30s));
        ASSERT_EQ(source.starts.size(), 3u);
        EXPECT_EQ(source.starts[1] - source.starts[0], 250ms);
        EXPECT_EQ(source.starts[2] - source.starts[1], 250ms);
    }
    {
        qrt::ManualClock clock;
        FakeSource source(clock);
        Seen seen;
        Running run(clock);
        source.cost = 50ms;
        source.show(solid(100, 100, 1));
        run.start(source, seen);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(clock.wait_for_sleepers(1, 30s));
            auto slept_from = clock.now();
            ASSERT_EQ(clock.next_deadline(), slept_from + 150ms) << "iteration " << i;
            next_iteration(clock, source);
        }
        ASSERT_TRUE(clock.wait_for_sleepers(1, 30s));
        run.stop();
        ASSERT_GE(source.starts.size(), 3u);
        EXPECT_EQ(source.starts[1] - source.starts[0], 200ms);
        EXPECT_EQ(source.starts[2] - source.starts[1], 200ms);
    }
}
