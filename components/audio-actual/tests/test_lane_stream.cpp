/*
 * Tests a single lane stream: samples written to a fake ring capture must come out as 1920-sample
 * chunks at 16 kHz, with shorter ones at a rate change or the end. A test keeps a raw pointer to
 * the capture, hands ownership to make_lane_stream, writes through the pointer and marks the
 * signals ended. Polling reports pending when there is nothing to deliver, so readers wait on the
 * stream's waker between polls. The pointer is good only while the stream lives.
 */
#include "fake_lane.h"
#include "audio_actual/lane_stream.h"
#include "log/log.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// Polls until the stream ends, waiting on its waker while pending.
std::vector<std::vector<float>> collect(LaneStream& stream, std::chrono::seconds limit = 20s) {
    std::vector<std::vector<float>> chunks;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto item = stream.poll_next();
        if (item.kind == LaneItem::Kind::ended) return chunks;
        if (item.kind == LaneItem::Kind::error) {
            ADD_FAILURE() << item.error->text();
            return chunks;
        }
        if (item.kind == LaneItem::Kind::chunk) {
            chunks.push_back(std::move(item.samples));
            continue;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "stream did not end";
            return chunks;
        }
        // Waits at most 1 s at a time, so the limit above is looked at again even if no wake ever
        // comes.
        qrt::steady().wait(stream.waker(), std::chrono::steady_clock::now() + 1s);
    }
}

std::unique_ptr<LaneStream> lane(std::unique_ptr<fake::RingCapture> capture) {
    auto made = make_lane_stream(std::move(capture), fake::capture_config);
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
}

// Takes chunks from index from up to but not including to; an empty range gives an empty vector.
std::vector<float> joined(const std::vector<std::vector<float>>& chunks, std::size_t from, std::size_t to) {
    std::vector<float> all;
    for (std::size_t i = from; i < to; ++i) all.insert(all.end(), chunks[i].begin(), chunks[i].end());
    return all;
}

} // namespace

TEST(LaneStream, PassThroughYieldsExactChunksThenTheRestThenTheEnd) {
    auto capture = std::make_unique<fake::RingCapture>(16000, false);
    auto* cap = capture.get();
    auto stream = lane(std::move(capture));
    // Polling the empty ring also parks the lane, which is what makes the write below send a wake.
    EXPECT_EQ(stream->poll_next().kind, LaneItem::Kind::pending);
    // 4340 samples: two full chunks and a rest of 500. Each value equals its index, so a skipped
    // sample would show.
    std::vector<float> input(1920 * 2 + 500);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    cap->write(input);
    EXPECT_TRUE(stream->waker().drain()) << "the write wakes the parked lane";
    auto first = stream->poll_next();
    ASSERT_EQ(first.kind, LaneItem::Kind::chunk);
    EXPECT_EQ(first.samples, std::vector<float>(input.begin(), input.begin() + 1920));
    // Marked while 2420 samples are still unread; the lane must hand out 1920 and then 500 before
    // it reports the end.
    cap->signals()->mark_ended();
    auto rest = collect(*stream);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].size(), 1920u);
    EXPECT_EQ(rest[1].size(), 500u);
    EXPECT_EQ(rest[1].back(), static_cast<float>(input.size() - 1));
    EXPECT_EQ(stream->poll_next().kind, LaneItem::Kind::ended) << "the end repeats";
}

TEST(LaneStream, ResamplingLaneDeliversEveryInputSampleAtTheTargetRate) {
    auto capture = std::make_unique<fake::RingCapture>(48000, false);
    auto* cap = capture.get();
    auto stream = lane(std::move(capture));
    cap->write(fake::sine(1000.0, 48000.0, 48000, 0.5));
    cap->signals()->mark_ended();
    auto chunks = collect(*stream);
    // One second of input becomes 16000 samples: eight chunks make 15360, and the ninth holds the
    // remaining 640. A resampler that kept back its tail would come up short here.
    ASSERT_EQ(chunks.size(), 9u);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), 1920u);
    EXPECT_EQ(chunks.back().size(), 16000u - 8 * 1920u);
}

// The writer's first write stamps when its first sample was captured (the write's samples
// before the moment of the write); the lane's first chunk carries that time, later ones nothing.
TEST(LaneStream, FirstChunkCarriesTheCaptureTimeOfItsFirstSample) {
    auto capture = std::make_unique<fake::RingCapture>(48000, false);
    auto* cap = capture.get();
    auto stream = lane(std::move(capture));
    // The rate is passed so the writer can turn a sample count into time: 4800 samples at 48000
    // are 100 ms.
    RtRingWriter writer(std::move(cap->producer()), cap->signals(), 1, 48000);
    const std::vector<float> tenth(4800, 0.25f); // 100 ms at 48 kHz
    // The two clock readings enclose the first write, so its first sample must date from between
    // before - 100 ms and after - 100 ms.
    const auto before = std::chrono::steady_clock::now();
    writer.write_bytes(std::as_bytes(std::span(tenth)));
    const auto after = std::chrono::steady_clock::now();
    // Brings the input to 19200 samples, or 6400 at 16 kHz, enough for three full chunks and a
    // rest, so there are later chunks to check for a missing time.
    for (int i = 0; i < 3; ++i) writer.write_bytes(std::as_bytes(std::span(tenth)));
    cap->signals()->mark_ended();
    std::vector<LaneItem> chunks;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Polls by hand because collect keeps only the samples and would lose first_sample_at.
    for (;;) {
        auto item = stream->poll_next();
        if (item.kind == LaneItem::Kind::ended) break;
        ASSERT_NE(item.kind, LaneItem::Kind::error);
        if (item.kind == LaneItem::Kind::chunk) chunks.push_back(std::move(item));
        else if (std::chrono::steady_clock::now() > give_up) FAIL() << "stream did not end";
        else qrt::steady().wait(stream->waker(), std::chrono::steady_clock::now() + 1s);
    }
    ASSERT_GE(chunks.size(), 2u);
    ASSERT_TRUE(chunks[0].first_sample_at);
    EXPECT_GE(*chunks[0].first_sample_at, before - 100ms);
    EXPECT_LE(*chunks[0].first_sample_at, after - 100ms);
    for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_FALSE(chunks[i].first_sample_at) << i;
}

TEST(LaneStream, DroppingTheStreamStopsTheCaptureOnce) {
    auto capture = std::make_unique<fake::RingCapture>(48000, false);
    auto* cap = capture.get();
    std::atomic<int> stops_seen{0};
    // Copies the count during the stop, since cap no longer points to a live object once the
    // stream is gone.
    cap->on_stop = [&] { stops_seen = cap->stops.load(); };
    auto stream = lane(std::move(capture));
    stream.reset();
    EXPECT_EQ(stops_seen.load(), 1);
}

TEST(LaneStream, RefusedRatioStopsTheCaptureAndReportsTheError) {
    auto capture = std::make_unique<fake::RingCapture>(48000, false);
    std::atomic<int> stopped{0};
    capture->on_stop = [&] { ++stopped; };
    // The target rate of 0 makes construction fail after the capture has been handed over, so the
    // failing call itself has to stop it.
    auto made = make_lane_stream(std::move(capture), CaptureConfig{1920, 0});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, resampler::ResampleError::Kind::construction);
    EXPECT_EQ(stopped.load(), 1);
}

// A real-time writer at 48 kHz (a 1 kHz sine at -6 dBFS in random bursts), then a switch of the
// device to 44.1 kHz: the lane keeps 1,920-sample chunks at 16 kHz, the tone keeps its frequency
// and level, and the switch costs exactly one short flush chunk.
TEST(LaneStream, RealTimeWriterAndRateChange) {
    auto capture = std::make_unique<fake::RingCapture>(48000, true, speaker_drop_report);
    auto* cap = capture.get();
    auto stream = lane(std::move(capture));
    const double amplitude = std::pow(10.0, -6.0 / 20.0);

    std::thread writer([cap, amplitude, signals = cap->signals()] {
        qlog::set_thread_name("test-rt-writer");
        RtRingWriter w(std::move(cap->producer()), signals, 1);
        std::mt19937 rng(42);
        auto play = [&](double rate, std::size_t total) {
            const auto samples = fake::sine(1000.0, rate, total, amplitude);
            const auto start = std::chrono::steady_clock::now();
            std::size_t sent = 0;
            while (sent < total) {
                const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 2048)(rng),
                                                            total - sent);
                auto r = w.write_bytes(std::as_bytes(std::span(samples.data() + sent, n)));
                EXPECT_EQ(r.dropped, 0u);
                sent += n;
                // Sleeps until the moment the samples sent so far should have taken, measured from
                // the start: 4800 at 48000 means 100 ms. Late wake-ups therefore do not add up.
                std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                          static_cast<long>(1e6 * static_cast<double>(sent) / rate)));
            }
        };
        play(48000.0, 48000);
        // The device switches once the reader has everything of the old rate.
        while (w.signals().reader_waiting.load() == false) std::this_thread::sleep_for(1ms);
        cap->rate() = 44100;
        play(44100.0, 44100);
        signals->mark_ended();
    });
    // Reads while the writer is still playing; joining first would leave the ring without a
    // reader.
    auto chunks = collect(*stream);
    writer.join();

    std::vector<std::size_t> short_chunks;
    // Leaves out the last chunk, which may be short simply because the stream ended.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
        if (chunks[i].size() != 1920) short_chunks.push_back(i);
    ASSERT_EQ(short_chunks.size(), 1u) << "one short flush chunk at the rate change";
    const std::size_t flush_at = short_chunks[0];

    // Before the switch: one second of 48 kHz input.
    const auto before = joined(chunks, 1, flush_at);
    const auto after = joined(chunks, flush_at + 2, chunks.size() - 1);
    ASSERT_GE(before.size(), 8000u);
    ASSERT_GE(after.size(), 8000u);
    // The RMS of a sine is its amplitude divided by the square root of two, here about 0.501 /
    // 1.414 = 0.354.
    const double expected_rms = amplitude / std::sqrt(2.0);
    for (const auto* part : {&before, &after}) {
        const std::span<const float> window(part->data(), 8000);
        // If the old ratio stayed in use after the switch, the tone would land near 1000 * 48000 /
        // 44100 = 1088 Hz: inside the search range, but well outside the 8 Hz tolerance.
        EXPECT_NEAR(fake::peak_frequency(window, 16000.0, 900.0, 1100.0), 1000.0, 8.0);
        EXPECT_NEAR(20.0 * std::log10(fake::rms(window) / expected_rms), 0.0, 0.5);
    }
}
