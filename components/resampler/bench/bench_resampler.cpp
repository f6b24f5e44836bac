// Throughput of the lane resampler next to libsoxr (medium quality) and the SpeexDSP resampler
// (quality 5), 48 kHz and 44.1 kHz to 16 kHz, plus the alias rejection of each (reported as the
// counter "alias_dB": output level of an 8.75 kHz tone relative to its input level).
#include "resampler/resample_driver.h"

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// Samples per input block. 48,000 samples make exactly 25 blocks, and 44,100 make 22 with 1,860
// left over.
constexpr std::size_t chunk = 1920;

// A sine of amplitude 0.5, which keeps clear of full scale and has an RMS level of about 0.354.
std::vector<float> tone(double freq, double rate, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return v;
}

// The sum stops at the end of `v` but is divided by `n`, so missing samples count as silence. `n`
// must not be zero.
double rms(const std::vector<float>& v, std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t i = from; i < from + n && i < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(n));
}

// Each engine: feed `in` in chunks of 1,920, collect the output.
struct Lane {
    // `ratio` is output rate over input rate: 16,000 / 48,000 gives one third.
    static std::vector<float> run(const std::vector<float>& in, double ratio) {
        auto r = std::move(resampler::make_lane_resampler(chunk, ratio)).value();
        std::vector<float> scratch;
        resampler::SampleFifo out;
        // A last block shorter than `chunk` is not fed. The other two engines use the same loop
        // bound, so they get the same input.
        for (std::size_t i = 0; i + chunk <= in.size(); i += chunk) (void)r->step(in.data() + i, chunk, scratch, out);
        return out.take(out.size());
    }
};

struct Soxr {
    static std::vector<float> run(const std::vector<float>& in, double ratio) {
        auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        auto q = soxr_quality_spec(SOXR_MQ, 0);
        // One thread, so the time measured is not spread over several cores.
        auto rt = soxr_runtime_spec(1);
        // soxr needs just the relation of the two rates, so 1.0 and `ratio` stand in for the real
        // ones.
        soxr_t s = soxr_create(1.0, ratio, 1, nullptr, &io, &q, &rt);
        // The ratios used here are below one, so the output fits in the input's length. `buf`
        // takes one block's output, about 640 samples at one third.
        std::vector<float> out(in.size()), buf(chunk * 2 + 64);
        std::size_t total = 0;
        for (std::size_t i = 0; i + chunk <= in.size(); i += chunk) {
            std::size_t idone = 0, odone = 0;
            soxr_process(s, in.data() + i, chunk, &idone, buf.data(), buf.size(), &odone);
            std::copy_n(buf.begin(), odone, out.begin() + static_cast<std::ptrdiff_t>(total));
            total += odone;
        }
        // No call with a null input comes before this, so the tail still inside the filter is not
        // drained.
        soxr_delete(s);
        out.resize(total);
        return out;
    }
};

struct Speex {
    static std::vector<float> run(const std::vector<float>& in, double ratio) {
        int err = 0;
        // Speex wants whole rates. Dividing back can land a hair below 44,100, so the value is
        // rounded, not cut.
        const auto in_rate = static_cast<spx_uint32_t>(std::lround(16000.0 / ratio));
        SpeexResamplerState* s = speex_resampler_init(1, in_rate, 16000, 5, &err);
        // Drops the leading zeros of the filter's delay, so the output begins with the signal.
        speex_resampler_skip_zeros(s);
        std::vector<float> out(in.size()), buf(chunk * 2 + 64);
        std::size_t total = 0;
        for (std::size_t i = 0; i + chunk <= in.size(); i += chunk) {
            // Both are room on entry and counts used on return, so they are set anew for each
            // block.
            spx_uint32_t ilen = chunk, olen = static_cast<spx_uint32_t>(buf.size());
            speex_resampler_process_float(s, 0, in.data() + i, &ilen, buf.data(), &olen);
            std::copy_n(buf.begin(), olen, out.begin() + static_cast<std::ptrdiff_t>(total));
            total += olen;
        }
        speex_resampler_destroy(s);
        out.resize(total);
        return out;
    }
};

template <class Engine>
double alias_db(double in_rate) {
    // 8,750 Hz is above 8,000 Hz, half the output rate, so what gets through folds down to 16,000
    // - 8,750 = 7,250 Hz. An ideal filter would leave nothing.
    const auto in = tone(8750.0, in_rate, static_cast<std::size_t>(in_rate * 3));
    const auto out = Engine::run(in, 16000.0 / in_rate);
    // Three seconds give about 48,000 output samples. The window covers 8,000 to 32,000, clear of
    // the filter's start and of the end. A tenth of the input level reads as -20 dB, and lower is
    // better.
    return 20.0 * std::log10(rms(out, 8000, 24000) / rms(in, 0, in.size()));
}

template <class Engine>
void throughput(benchmark::State& state) {
    const double in_rate = static_cast<double>(state.range(0));
    const auto in = tone(1000.0, in_rate, static_cast<std::size_t>(in_rate)); // one second
    for (auto _ : state) {
        // run() builds a new engine each time, so setup is part of the measured time.
        auto out = Engine::run(in, 16000.0 / in_rate);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
    // Worked out after the timed loop, so it does not add to the time.
    state.counters["alias_dB"] = alias_db<Engine>(in_rate);
}

// The whole driver path as a lane uses it: one push per sample, process, take chunks.
void driver_path(benchmark::State& state) {
    const double in_rate = static_cast<double>(state.range(0));
    const auto in = tone(1000.0, in_rate, static_cast<std::size_t>(in_rate));
    for (auto _ : state) {
        // A new driver for each pass, so no samples carry over from the one before.
        auto d = resampler::new_resampling_driver(
            std::move(resampler::make_lane_resampler(chunk, 16000.0 / in_rate)).value(), chunk, chunk);
        std::size_t taken = 0;
        for (float s : in) {
            d.push(s);
            // A finished chunk is taken before more is processed. process() runs just on the
            // pushes that find no chunk ready.
            if (auto c = d.take_chunk(chunk, false)) taken += c->size();
            else (void)d.process();
        }
        // Using the total keeps the compiler from dropping the work that led to it.
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}

} // namespace

// Each Arg is an input rate in Hz, read through state.range(0), and gives its own result row.
BENCHMARK(throughput<Lane>)->Name("lane_resampler")->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(throughput<Soxr>)->Name("soxr_mq")->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(throughput<Speex>)->Name("speex_q5")->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);
BENCHMARK(driver_path)->Name("lane_driver_per_sample")->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
