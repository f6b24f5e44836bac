// Cost of one probe analysis (two forward and one inverse 32,768-point real FFT, the PHAT
// weighting and the scan of 19,201 lags) and of the ring writes of an ordinary frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "audio_sync/sync_probe.h"

namespace {

// Eight frames give 15,360 samples, short of both the 16,384-sample ring and the 16,000-sample
// interval; the ninth gives 17,280 and triggers an analysis, so both benchmarks count in nines.
constexpr std::size_t frame = 1920;

void BM_ProbeAnalysis(benchmark::State& state) {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.2f);
    // Eight cycles of nine frames, plus 1,600 samples for the speaker's head start. The read
    // position wraps on a cycle boundary and a window fits inside its own cycle's 17,280 samples,
    // so no window straddles the jump.
    std::vector<float> far(frame * 9 * 8 + 1600);
    for (auto& x : far) x = dist(rng);
    auto probe = audio_sync::build_sync_probe(16000);
    std::size_t f = 0;
    auto next = [&](bool timed) {
        const std::size_t at = (f++ % (9 * 8)) * frame;
        std::span<const float> mic(far.data() + at, frame);
        // Reading 1,600 samples ahead makes the microphone repeat the speaker 1,600 samples later.
        std::span<const float> spk(far.data() + at + 1600, frame);
        if (!timed) return audio_sync::feed_sync_probe(probe, mic, spk).has_value();
        const auto t0 = std::chrono::steady_clock::now();
        auto outcome = audio_sync::feed_sync_probe(probe, mic, spk);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(outcome);
        return outcome.has_value();
    };
    // Leaves the probe one frame short of its first analysis.
    for (int i = 0; i < 8; ++i) next(false);
    for (auto _ : state) {
        if (!next(true)) state.SkipWithError("analysis did not run on the ninth frame");
        for (int i = 0; i < 8; ++i) next(false);
    }
}

void BM_ProbeFrameWithoutAnalysis(benchmark::State& state) {
    std::vector<float> a(frame, 0.1f), b(frame, 0.2f);
    auto probe = audio_sync::build_sync_probe(16000);
    int n = 0;
    for (auto _ : state) {
        // Every ninth frame carries an analysis, so it is fed with the timer paused.
        if (++n % 9 == 0) {
            state.PauseTiming();
            (void)audio_sync::feed_sync_probe(probe, a, b);
            state.ResumeTiming();
            continue;
        }
        benchmark::DoNotOptimize(audio_sync::feed_sync_probe(probe, a, b));
    }
}

BENCHMARK(BM_ProbeAnalysis)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeFrameWithoutAnalysis)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
