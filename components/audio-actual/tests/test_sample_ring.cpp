/*
 * Exercises the sample ring between a writer and a reader, from single-threaded edge cases to
 * races between two threads. Samples go in through rt_ring_write, an RtRingWriter or a direct
 * push, and come out through a plain pop or the batches of an AsyncRingReader. Both sides share a
 * signals object with the alive flag, the drop count and the waker. A reader therefore calls
 * read_batch first and waits on the waker only after the answer was pending. Many inputs are
 * ramps, where a value tells its own position, so that loss or reordering shows up in a
 * comparison.
 */
#include "fake_lane.h"
#include "audio_actual/sample_ring.h"

#include "alloc_counter.h"
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// Builds the raw byte form of float samples, 4 bytes each. The stray bytes at the end keep the
// 0x7f fill, so they form an incomplete frame that a writer has to leave out.
std::vector<std::byte> frames_bytes(const std::vector<float>& interleaved, std::size_t stray = 0) {
    std::vector<std::byte> bytes(interleaved.size() * 4 + stray, std::byte{0x7f});
    std::memcpy(bytes.data(), interleaved.data(), interleaved.size() * 4);
    return bytes;
}

// Consecutive whole numbers from start. A float holds whole numbers exactly up to 2^24, so the
// ramps here can be compared with == instead of a tolerance.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// A single pop with room for a full ring of default capacity; the vector is then cut to the count
// that pop returned, which is zero for an empty ring.
std::vector<float> drain(RingConsumer& consumer) {
    std::vector<float> out(ring_capacity);
    out.resize(consumer.pop(out.data(), out.size()));
    return out;
}

} // namespace

// Input that can't be processed counts as neither written nor dropped, so it must not show up in
// drop reports.
TEST(RtRingWrite, LessThanOneFrameOrNoScratchWritesNothing) {
    auto ring = make_sample_ring();
    std::vector<float> scratch(8192);
    // A frame of two float channels takes 8 bytes, so 7 bytes hold no whole frame.
    std::vector<std::byte> seven(7);
    auto r = rt_ring_write(seven, 2, scratch, ring.producer);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.dropped, 0u);
    auto bytes = frames_bytes(ramp(4));
    r = rt_ring_write(bytes, 1, std::span<float>(), ring.producer);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(ring.consumer.available(), 0u);
}

// The right channel is -100 throughout, so any mixing or wrong stride would show in the drained
// ramp. The input has 83 bytes: ten frames of 8 bytes and 3 bytes left over.
TEST(RtRingWrite, TakesTheFirstChannelAndIgnoresStrayBytes) {
    auto ring = make_sample_ring();
    std::vector<float> scratch(8192);
    std::vector<float> stereo;
    for (int i = 0; i < 10; ++i) {
        stereo.push_back(static_cast<float>(i));
        stereo.push_back(-100.0f);
    }
    auto r = rt_ring_write(frames_bytes(stereo, 3), 2, scratch, ring.producer);
    EXPECT_EQ(r.written, 10u);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(drain(ring.consumer), ramp(10));
}

TEST(RtRingWrite, PushesInScratchSizedPieces) {
    auto ring = make_sample_ring();
    std::vector<float> scratch(8192);
    const auto input = ramp(20000);
    auto r = rt_ring_write(frames_bytes(input), 1, scratch, ring.producer);
    EXPECT_EQ(r.written, 20000u);
    EXPECT_EQ(r.dropped, 0u);
    // Pieces of 8,192, 8,192 and 3,616: the scratch holds the last piece over the second one.
    EXPECT_EQ(scratch[0], 16384.0f);
    // The last piece starts at 16384, so its final sample is 16384 + 3615 = 19999.
    EXPECT_EQ(scratch[3615], 19999.0f);
    // The first slot that the short last piece did not overwrite still holds the sample of the
    // second piece, 8192 + 3616 = 11808.
    EXPECT_EQ(scratch[3616], 8192.0f + 3616.0f);
    EXPECT_EQ(drain(ring.consumer), input);
}

// When the ring is nearly full, a write keeps the start of its input and drops the rest; samples
// already stored are not overwritten.
TEST(RtRingWrite, CountsWhatFindsNoRoom) {
    auto ring = make_sample_ring();
    std::vector<float> scratch(8192);
    // The literal counts below depend on this capacity: 65536 - 65436 leaves room for exactly 100
    // samples.
    ASSERT_EQ(ring_capacity, 65536u);
    auto fill = rt_ring_write(frames_bytes(ramp(65536 - 100)), 1, scratch, ring.producer);
    ASSERT_EQ(fill.written, 65436u);
    // Starting at 1e6 sets this block apart from the fill. Of its 300 samples the first 100 fit,
    // so the newest sample in the ring must be 1e6 + 99.
    auto r = rt_ring_write(frames_bytes(ramp(300, 1e6f)), 1, scratch, ring.producer);
    EXPECT_EQ(r.written, 100u);
    EXPECT_EQ(r.dropped, 200u);
    auto full = rt_ring_write(frames_bytes(ramp(50)), 1, scratch, ring.producer);
    EXPECT_EQ(full.written, 0u);
    EXPECT_EQ(full.dropped, 50u);
    auto all = drain(ring.consumer);
    ASSERT_EQ(all.size(), 65536u);
    EXPECT_EQ(all.back(), 1e6f + 99.0f);
}

// Unlike rt_ring_write, which takes the first channel, write_frames averages the converted
// channels of a frame.
TEST(RtRingWriter, TypedFramesBecomeTheChannelMean) {
    auto ring = make_sample_ring();
    RtRingWriter writer(std::move(ring.producer), ring.signals, 2);
    // Three stereo frames. The first gives (0.5 + 0) / 2 = 0.25. The second gives (-1 +
    // 32767/32768) / 2, which is -0.5/32768 and shows that the full negative range cancels without
    // integer overflow. The third gives 200/32768.
    std::vector<std::int16_t> frames = {16384, 0, -32768, 32767, 100, 300};
    auto r = writer.write_frames(std::span<const std::int16_t>(frames), [](std::int16_t s) { return s / 32768.0f; });
    EXPECT_EQ(r.written, 3u);
    auto out = drain(ring.consumer);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_NEAR(out[1], -0.5f / 32768.0f, 1e-6f);
    EXPECT_FLOAT_EQ(out[2], 200.0f / 32768.0f);
}

TEST(AsyncRingReader, EndedWhenDrainedAndWriterGone) {
    auto ring = make_sample_ring();
    AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
    // Clears the flag directly on an empty ring, so the end has to be found by read_batch itself
    // and not through a wake-up.
    ring.signals->alive = false;
    EXPECT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::ended);
    EXPECT_FALSE(ring.signals->reader_waiting.load()) << "an ended ring registers nothing";
}

// Walks through the parking protocol on one thread: a pending read registers the reader, the next
// write clears the registration and leaves a wake-up, and the read after that finds the sample.
TEST(AsyncRingReader, ParksAndIsWokenByTheNextWrite) {
    auto ring = make_sample_ring();
    auto signals = ring.signals;
    AsyncRingReader reader(std::move(ring.consumer), signals, mic_drop_report);
    EXPECT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::pending);
    EXPECT_TRUE(signals->reader_waiting.load());
    // Parking alone must leave no wake-up behind, or the check after the write would pass without
    // the write having done anything.
    EXPECT_FALSE(signals->reader_waker.drain());
    RtRingWriter writer(std::move(ring.producer), signals, 1);
    const float one = 0.5f;
    writer.write_bytes(std::as_bytes(std::span(&one, 1)));
    EXPECT_TRUE(signals->reader_waker.drain()) << "the write wakes the parked reader";
    EXPECT_FALSE(signals->reader_waiting.load());
    ASSERT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::got_samples);
    ASSERT_EQ(reader.unread().size(), 1u);
    EXPECT_EQ(reader.next(), 0.5f);
    // A writer that ends wakes a parked reader too.
    EXPECT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::pending);
    signals->mark_ended();
    EXPECT_TRUE(signals->reader_waker.drain());
    EXPECT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::ended);
}

// A batch holds at most 256 samples, so 300 samples arrive as 256 and 44. The second batch starts
// at value 256, which shows that nothing was skipped or repeated between the two.
TEST(AsyncRingReader, ReadsInBatchesOf256) {
    auto ring = make_sample_ring();
    AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
    std::vector<float> input = ramp(300);
    ring.producer.push(input.data(), input.size());
    ASSERT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::got_samples);
    EXPECT_EQ(reader.unread().size(), 256u);
    reader.consume_all();
    ASSERT_EQ(reader.read_batch(qrt::steady()), AsyncRingReader::Outcome::got_samples);
    EXPECT_EQ(reader.unread().size(), 44u);
    EXPECT_EQ(reader.next(), 256.0f);
}

// Uses a manual clock, so the one-second limit is tested without sleeping. Drops that come within
// the second are held back and added to the next report.
TEST(AsyncRingReader, ReportsDropsAtMostOnceASecond) {
    qlog::Capture capture;
    qrt::ManualClock clock;
    auto ring = make_sample_ring();
    AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
    // Drops are only reported from within read_batch, so each addition is followed by a read; the
    // ring is empty and the outcome does not matter here.
    auto drops = [&](std::uint64_t n) {
        ring.signals->add_dropped(n);
        (void)reader.read_batch(clock);
    };
    drops(10);
    ASSERT_EQ(capture.count("mic_samples_dropped"), 1u) << "the first drop is reported at once";
    EXPECT_EQ(capture.first("mic_samples_dropped")->field("dropped"), "10");
    EXPECT_EQ(capture.first("mic_samples_dropped")->target, "audio_actual::async_ring");
    EXPECT_EQ(capture.first("mic_samples_dropped")->level, qlog::Level::warn);
    clock.advance(300ms);
    drops(5);
    clock.advance(300ms);
    drops(7);
    EXPECT_EQ(capture.count("mic_samples_dropped"), 1u);
    // The clock now stands 1000 ms after the first report, so the limit has passed while 5 + 7
    // drops are still held back.
    clock.advance(400ms);
    (void)reader.read_batch(clock);
    EXPECT_EQ(capture.count("mic_samples_dropped"), 1u) << "a report needs a further drop";
    drops(1);
    auto reports = capture.with_message("mic_samples_dropped");
    ASSERT_EQ(reports.size(), 2u);
    // The 5 and 7 held back earlier plus the 1 that set off this report; the 10 already reported
    // are not counted again.
    EXPECT_EQ(reports[1].field("dropped"), "13");
}


TEST(RtRingWriter, WriterAllocatesNothingAndLosesNoWakeUp) {
    auto ring = make_sample_ring();
    auto signals = ring.signals;
    AsyncRingReader reader(std::move(ring.consumer), signals, mic_drop_report);
    // More samples than the ring's 65536 places, so the writer can only finish if the reader keeps
    // draining meanwhile.
    constexpr std::size_t total = 48000 * 2;
    std::thread writer([producer = std::move(ring.producer), signals]() mutable {
        RtRingWriter w(std::move(producer), signals, 1);
        // A fixed seed repeats the same sequence of random numbers in each run; the thread timing
        // still varies.
        std::mt19937 rng(7);
        std::vector<float> block(4096);
        std::size_t sent = 0;
        // Counting starts after the block and the generator exist and stops before mark_ended, so
        // it covers the write loop only.
        alloc_counter::count_this_thread(true);
        while (sent < total) {
            const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 4096)(rng), total - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(sent + i);
            auto r = w.write_bytes(std::as_bytes(std::span(block.data(), n)));
            // Advances by what was stored, not by n. The next block therefore begins with the
            // first sample that found no room, and the values stay consecutive.
            sent += r.written;
            if (r.written < n) std::this_thread::yield(); // ring full: count drops, move on
            else if (rng() % 8 == 0) std::this_thread::sleep_for(100us);
        }
        alloc_counter::count_this_thread(false);
        signals->mark_ended();
    });
    std::vector<float> got;
    got.reserve(total);
    for (;;) {
        auto outcome = reader.read_batch(qrt::steady());
        if (outcome == AsyncRingReader::Outcome::ended) break;
        if (outcome == AsyncRingReader::Outcome::pending) {
            // Without a lost wake-up this never needs the safety limit.
            const auto before = std::chrono::steady_clock::now();
            // The deadline turns a missed wake-up into a test failure instead of a hang.
            qrt::steady().wait(signals->reader_waker, before + 30s);
            ASSERT_LT(std::chrono::steady_clock::now() - before, 30s) << "lost wake-up";
            continue;
        }
        auto u = reader.unread();
        got.insert(got.end(), u.begin(), u.end());
        reader.consume_all();
    }
    writer.join();
#if ALLOC_COUNTER_ACTIVE // the sanitizers own the allocator; counting is off there
    EXPECT_EQ(alloc_counter::counted(), 0u);
#endif
    // The writer resends what did not fit, so every sample arrives once, in order.
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
}

// A writer that pushes its last samples and ends while the reader is between its read and its
// look at `alive`: the reader must still take those samples before it reports the end. The
// window is a few instructions wide, so the probe runs many short captures, each on a fresh
// ring, with one writer thread that pushes at a random phase and a reader that polls (parking
// only when the writer does not run).
TEST(AsyncRingReader, WriterThatPushesAndEndsMeanwhileLosesNothing) {
    constexpr int runs = 20000;
    constexpr std::size_t per_run = 64;
    // Raw pointers into objects of one loop pass of the reader; they are valid only until that
    // pass ends, which is why the reader waits for the finished counter.
    struct Capture {
        RingProducer* producer;
        RingSignals* signals;
        unsigned phase;
    };
    // A one-place mailbox: the reader stores a pointer, and the writer's exchange takes it out and
    // leaves null, so a capture is used once.
    std::atomic<Capture*> offered{nullptr};
    std::atomic<int> finished{0};
    // Spins a little, then lets others run: the test must not starve a busy machine.
    const auto wait_until = [](auto&& ready) {
        for (int i = 0; !ready(); ++i)
            if (i > 1000) std::this_thread::yield();
    };
    // Declared after the two atomics it uses, so its destructor joins the thread before they are
    // destroyed.
    std::jthread writer([&] {
        const std::vector<float> block(per_run, 1.0f);
        for (int run = 0; run < runs; ++run) {
            Capture* capture = nullptr;
            wait_until([&] { return (capture = offered.exchange(nullptr)) != nullptr; });
            // A delay of variable length. The fence is a barrier for the compiler only, which
            // keeps the otherwise empty loop in place at very little cost per step.
            for (unsigned i = 0; i < capture->phase; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            capture->producer->push(block.data(), block.size());
            capture->signals->mark_ended();
            // Must stay the writer's last step for a run: once the reader sees this number it
            // destroys the ring and the capture.
            finished.store(run + 1);
        }
    });

    int short_runs = 0;
    std::size_t worst_loss = 0;
    std::mt19937 rng(11);
    for (int run = 0; run < runs; ++run) {
        // 1024 places are ample for the 64 samples of a run, so a shortfall can't come from a full
        // ring.
        auto ring = make_sample_ring(1024);
        AsyncRingReader reader(std::move(ring.consumer), ring.signals, mic_drop_report);
        Capture capture{&ring.producer, ring.signals.get(), std::uniform_int_distribution<unsigned>(0, 400)(rng)};
        offered.store(&capture);
        std::size_t got = 0;
        int idle_polls = 0;
        for (;;) {
            const auto outcome = reader.read_batch(qrt::steady());
            if (outcome == AsyncRingReader::Outcome::ended) break;
            if (outcome == AsyncRingReader::Outcome::got_samples) {
                got += reader.unread().size();
                reader.consume_all();
            } else if (++idle_polls > 5000) {
                // The writer is not running (a busy machine): park as the lane stream does.
                qrt::steady().wait(ring.signals->reader_waker, std::chrono::steady_clock::now() + 10s);
            }
        }
        // Seeing the end does not mean that mark_ended has returned on the other thread, so the
        // ring must outlive this wait.
        wait_until([&] { return finished.load() == run + 1; }); // the writer is done with this ring
        if (got != per_run) {
            ++short_runs;
            worst_loss = std::max(worst_loss, per_run - got);
        }
    }
    std::cout << "runs that lost samples: " << short_runs << " of " << runs << "\n";
    EXPECT_EQ(short_runs, 0) << "the end was reported with samples left in the ring; worst loss " << worst_loss;
}
