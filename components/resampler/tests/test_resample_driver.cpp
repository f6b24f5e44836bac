/*
 * Tests the driver as a plain queue and around a real soxr resampler. The first tests pin down
 * exact sample counts: when a chunk is full, what a step consumes, what a flush adds and what
 * survives a change of mode. The parameterised tests then send whole signals through run_through()
 * and compare RMS levels in decibels, to check that the pass band is kept and that tones above the
 * output's Nyquist frequency are suppressed. Chunks are 1,920 samples nearly everywhere, which
 * makes 640 output samples at a ratio of 1/3.
 */
#include "resampler/resample_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

using resampler::ResampleDriver;

namespace {

// Builds a resampler that the test expects to be valid; a refused ratio is recorded as a test
// failure.
std::unique_ptr<resampler::Resampler> make(std::size_t chunk, double ratio) {
    auto r = resampler::make_lane_resampler(chunk, ratio);
    EXPECT_TRUE(r.has_value());
    return std::move(r).value();
}

std::vector<float> tone(double freq, double rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return v;
}

// Linear sweep from f0 to f1 over n samples.
std::vector<float> sweep(double f0, double f1, double rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    const double duration = static_cast<double>(n) / rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is the integral of the momentary frequency f0 + (f1 - f0) * t / duration,
        // hence the division by 2. Using that frequency times t directly would sweep twice as far,
        // ending at 2 * f1 - f0.
        const double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * duration));
        v[i] = static_cast<float>(amplitude * std::sin(phase));
    }
    return v;
}

double rms(const float* data, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(data[i]) * data[i];
    return std::sqrt(sum / static_cast<double>(n));
}

// Everything the driver makes of `input`, in chunks of 1,920, flushed at the end.
std::vector<float> run_through(const std::vector<float>& input, double in_rate, double out_rate) {
    // The ratio is output rate over input rate, so 48,000 to 16,000 gives 1/3.
    auto driver = resampler::new_resampling_driver(make(1920, out_rate / in_rate), 1920, 1920);
    std::vector<float> out;
    for (float s : input) {
        driver.push(s);
        while (auto c = driver.take_chunk(1920, false)) out.insert(out.end(), c->begin(), c->end());
        // Called after every sample, so a step runs as soon as the 1,920th sample is queued and
        // never more than one chunk is waiting.
        EXPECT_TRUE(driver.process().has_value());
    }
    EXPECT_TRUE(driver.process().has_value());
    // Without the flush, the last partial chunk and the filter's delay would be missing from the
    // result, and the length checks would fail.
    EXPECT_TRUE(driver.flush().has_value());
    while (auto c = driver.take_chunk(1920, true)) out.insert(out.end(), c->begin(), c->end());
    return out;
}

} // namespace

TEST(PassThrough, HandsOutAChunkOnlyWhenFull) {
    auto d = ResampleDriver::passthrough(1920);
    // One sample short of a chunk, to test the exact boundary.
    for (int i = 0; i < 1919; ++i) d.push(static_cast<float>(i));
    EXPECT_FALSE(d.take_chunk(1920, false));
    d.push(1919.0f);
    auto c = d.take_chunk(1920, false);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 1920u);
    // The samples are numbered, so a lost, repeated or reordered one shows up here.
    for (int i = 0; i < 1920; ++i) ASSERT_EQ((*c)[static_cast<std::size_t>(i)], static_cast<float>(i));
    EXPECT_EQ(d.pending_output(), 0u);
}

TEST(PassThrough, FinalTakeHandsOutTheRest) {
    auto d = ResampleDriver::passthrough(1920);
    for (int i = 0; i < 500; ++i) d.push(1.0f);
    auto c = d.take_chunk(1920, true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 500u);
    // The first final take emptied the queue, so a second one returns nothing rather than an empty
    // chunk.
    EXPECT_FALSE(d.take_chunk(1920, true));
}

TEST(Resampler, MaximumOutputPerStepAndInvalidRatios) {
    // 1,920 / 3 = 640, doubled for the largest relative ratio, plus 10.
    EXPECT_EQ(make(1920, 1.0 / 3.0)->output_frames_max(), 1290u);
    EXPECT_EQ(make(0, 2.0)->input_frames_next(), 1u);
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = resampler::make_lane_resampler(1920, bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, resampler::ResampleError::Kind::construction);
        // NaN is not equal even to itself, so its ratio cannot be compared this way.
        if (!std::isnan(bad)) {
            EXPECT_EQ(r.error().ratio, bad);
        }
    }
    EXPECT_EQ(resampler::make_lane_resampler(1920, 0.0).error().text(), "invalid resample ratio: 0");
}

TEST(Resampling, StepsConsumeExactlyOneInputChunk) {
    auto d = resampler::new_resampling_driver(make(1920, 16000.0 / 48000.0), 1920, 1920);
    // One sample less than a step needs, so process() must leave the queue untouched.
    for (int i = 0; i < 1919; ++i) d.push(0.25f);
    EXPECT_EQ(*d.process(), false);
    EXPECT_EQ(d.pending_input(), 1919u);
    EXPECT_EQ(d.pending_output(), 0u);
    d.push(0.25f);
    EXPECT_TRUE(d.process().has_value());
    EXPECT_EQ(d.pending_input(), 0u);
    const auto first = d.pending_output();
    // The band-limiting filter holds back its delay on the first step.
    EXPECT_GT(first, 500u);
    // A step of 1,920 samples at a third of the rate can yield 640 once the filter is filled.
    EXPECT_LE(first, 640u);
    std::size_t steps = 1;
    while (d.pending_output() < 1920) {
        for (int i = 0; i < 1920; ++i) d.push(0.25f);
        ASSERT_TRUE(d.process().has_value());
        ++steps;
    }
    // Three steps take in 5,760 samples, worth exactly 1,920 output samples, but the filter still
    // holds some of them back. The fourth step brings the total over the chunk length.
    EXPECT_EQ(steps, 4u);
    auto c = d.take_chunk(1920, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 1920u);
}

TEST(Resampling, FlushPadsWithZerosAndDrainsTheFilter) {
    auto d = resampler::new_resampling_driver(make(1920, 16000.0 / 48000.0), 1920, 1920);
    // A fresh resampler holds no signal, so there is nothing to drain either.
    EXPECT_EQ(*d.flush(), false) << "nothing queued: no step";
    EXPECT_EQ(d.pending_output(), 0u);
    for (int i = 0; i < 100; ++i) d.push(0.5f);
    EXPECT_EQ(*d.flush(), true);
    EXPECT_EQ(d.pending_input(), 0u);
    // 100 samples and 1,820 zeros make 640 samples at a third of the rate.
    EXPECT_EQ(d.pending_output(), 640u);
    auto c = d.take_chunk(1920, true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 640u);
    // The real samples come out first, then the resampled zeros.
    EXPECT_NEAR((*c)[15], 0.5f, 0.01f);
    EXPECT_NEAR(c->back(), 0.0f, 1e-4f);
}

TEST(Resampling, FlushOfAnEmptyQueueDrainsWhatTheFilterHolds) {
    auto d = resampler::new_resampling_driver(make(1920, 1.0 / 3.0), 1920, 1920);
    for (int i = 0; i < 1920; ++i) d.push(0.5f);
    ASSERT_TRUE(d.process().has_value());
    const auto before = d.pending_output();
    // The input is worth 640 output samples; the difference is still inside the filter.
    EXPECT_LT(before, 640u);
    EXPECT_EQ(*d.flush(), true);
    // The drain supplies just the missing samples. No padding step runs, as that would have added
    // another 640.
    EXPECT_EQ(d.pending_output(), 640u);
    EXPECT_EQ(*d.flush(), false) << "nothing left";
}

TEST(Resampling, InstallKeepsOutputAndDropsInputSetPassthroughDropsAll) {
    auto d = resampler::new_resampling_driver(make(1920, 1.0 / 3.0), 1920, 1920);
    // One full chunk plus 50 samples, so that after process() both queues hold something.
    for (int i = 0; i < 1920 + 50; ++i) d.push(0.1f);
    ASSERT_TRUE(d.process().has_value());
    const auto out = d.pending_output();
    ASSERT_GT(out, 0u);
    EXPECT_EQ(d.pending_input(), 50u);
    // A different ratio, as when the device rate changes in mid-stream.
    d.install_resampler(make(1920, 16000.0 / 44100.0), 1920, 1920);
    EXPECT_EQ(d.pending_input(), 0u);
    EXPECT_EQ(d.pending_output(), out);
    d.set_passthrough(1920);
    EXPECT_FALSE(d.is_resampling());
    EXPECT_EQ(d.pending_output(), 0u);
}

struct QualityCase {
    double in_rate;
};

// The parameter is the device rate in Hz; the output rate is 16 kHz throughout.
class ResamplerQuality : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerQuality, KeepsAToneAt1kHzWithin0_01dB) {
    const double in_rate = GetParam();
    // Three seconds of signal, which leaves a steady middle second clear of the filter's start and
    // end.
    const auto input = tone(1000.0, in_rate, static_cast<std::size_t>(in_rate * 3), 0.5);
    const auto out = run_through(input, in_rate, 16000.0);
    // Every input sample comes out, with the zeros that pad the last step to 1,920: nothing
    // stays in the filter.
    const double padded = std::ceil(static_cast<double>(input.size()) / 1920.0) * 1920.0;
    ASSERT_NEAR(static_cast<double>(out.size()), padded * 16000.0 / in_rate, 1);
    // One second of steady state, a whole number of periods.
    const double in_level = rms(input.data() + static_cast<std::size_t>(in_rate), static_cast<std::size_t>(in_rate));
    const double out_level = rms(out.data() + 16000, 16000);
    // A deviation of 0.01 dB is a change in level of about 0.12 %.
    EXPECT_NEAR(20.0 * std::log10(out_level / in_level), 0.0, 0.01);
}

TEST_P(ResamplerQuality, RejectsEverythingBetween8_5And9kHzBy80dB) {
    const double in_rate = GetParam();
    const std::size_t n = static_cast<std::size_t>(in_rate * 3);
    // These tones lie above the 8 kHz Nyquist frequency of the output. Without the filter, 8,500
    // Hz would fold back to 16,000 - 8,500 = 7,500 Hz and be audible.
    for (double f : {8500.0, 8750.0, 9000.0}) {
        const auto input = tone(f, in_rate, n, 0.5);
        const auto out = run_through(input, in_rate, 16000.0);
        const double in_level = rms(input.data(), n);
        // Skips the first half second and measures two seconds, leaving out the transients at both
        // ends. The limit of -80 dB is one ten-thousandth of the input level.
        const double out_level = rms(out.data() + 8000, 32000);
        EXPECT_LE(20.0 * std::log10(out_level / in_level), -80.0) << f << " Hz";
    }
    // The sweep also covers the frequencies between the three single tones.
    const auto input = sweep(8500.0, 9000.0, in_rate, n, 0.5);
    const auto out = run_through(input, in_rate, 16000.0);
    EXPECT_LE(20.0 * std::log10(rms(out.data() + 8000, 32000) / rms(input.data(), n)), -80.0) << "sweep";
}

// One rate divides evenly by the output rate and the other does not. The cast to int keeps the
// decimal point out of the test name, where GoogleTest does not allow it.
INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerQuality, ::testing::Values(48000.0, 44100.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });
