// Cost of the canceller per 128-sample hop and per 1,920-sample call, next to the floor: the
// two bare ONNX Runtime session runs of one hop on the same models, with the same session
// options and persistent input and output tensors. Single thread. Run:
//   build/components/aec/quelto_aec_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "aec/detail/embedded_models.h"
#include "aec/detail/ort_session.h"
#include "aec/echo_canceller.h"

namespace {

// Gaussian samples with mean 0 and standard deviation 0.1. The seed fixes the sequence, so
// repeated runs of one build process the same data.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Per-iteration times: the benchmark reports mean; p50 and p99 come as counters.
class Percentiles {
public:
    // Room for 1,048,576 times up front, so that growing the vector does not disturb the caches
    // between iterations until that many are stored.
    explicit Percentiles(benchmark::State& state) : m_state(state) { m_us.reserve(1 << 20); }
    template <class F>
    void time(F&& work) {
        // Only work() lies between the two clock readings; storing the time is left out.
        // SetIterationTime takes effect because the benchmarks that use this class are registered
        // with UseManualTime.
        const auto t0 = std::chrono::steady_clock::now();
        work();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        m_state.SetIterationTime(s);
        m_us.push_back(s * 1e6);
    }
    void report(double audio_seconds_per_iteration) {
        if (m_us.empty()) return;
        std::sort(m_us.begin(), m_us.end());
        // Picks the element at floor(q * n) of the sorted times, without interpolation: with 150
        // times, p50 is index 75 and p99 is index 148. The clamp keeps the index inside the
        // vector.
        auto at = [&](double q) { return m_us[std::min(m_us.size() - 1, std::size_t(q * double(m_us.size())))]; };
        m_state.counters["p50_us"] = at(0.50);
        m_state.counters["p99_us"] = at(0.99);
        double mean = 0;
        for (double v : m_us) mean += v;
        mean /= double(m_us.size());
        m_state.counters["mean_us"] = mean;
        // Real-time factor on one core: processing time over audio time.
        m_state.counters["rtf"] = mean * 1e-6 / audio_seconds_per_iteration;
    }

private:
    benchmark::State& m_state;
    std::vector<double> m_us;
};

// The canceller is never reset, so its blocks and recurrent states carry over from one iteration
// to the next, as in a running stream.
void canceller_calls(benchmark::State& state, std::size_t samples) {
    auto canceller = aec::build_echo_canceller();
    if (!canceller) {
        state.SkipWithError("no echo-canceller models in this build");
        return;
    }
    // 64 different segments, used in turn: iteration 63 reads the last one and iteration 64 starts
    // again at sample 0.
    const auto mic = noise(samples * 64, 1);
    const auto far = noise(samples * 64, 2);
    Percentiles p(state);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t start = (i++ % 64) * samples;
        p.time([&] {
            auto out = aec::cancel_echo(*canceller, std::span(mic).subspan(start, samples),
                                        std::span(far).subspan(start, samples));
            // The result is destroyed inside the lambda, so the time includes allocating and
            // freeing the returned vector.
            benchmark::DoNotOptimize(out);
        });
    }
    // 128 samples are 8 ms of audio and 1,920 are 120 ms; a mean of 400 us per hop would give an
    // rtf of 0.05.
    p.report(double(samples) / aec::sample_rate_hz);
}

void BM_CancellerPerHop(benchmark::State& state) { canceller_calls(state, aec::hop_length); }
// 1,920 samples are exactly 15 hops, so no tail is left unprocessed.
void BM_CancellerPer1920Call(benchmark::State& state) { canceller_calls(state, 1920); }

// The floor: what ONNX Runtime alone costs per hop.
void BM_BareSessionRunsPerHop(benchmark::State& state) {
    using aec::detail::ModelSession;
    auto mask = ModelSession::create(aec::detail::embedded_mask_model());
    auto frame = ModelSession::create(aec::detail::embedded_frame_model());
    if (!mask || !frame) {
        state.SkipWithError("no echo-canceller models in this build");
        return;
    }
    auto mags_mic = noise(257, 3), mags_far = noise(257, 4), state_a = noise(512, 5);
    auto frame_mic = noise(512, 6), frame_far = noise(512, 7), state_b = noise(512, 8);
    // Magnitudes cannot be negative, so the noise is folded to positive values before it is scaled
    // up.
    for (auto* v : {&mags_mic, &mags_far})
        for (float& x : *v) x = std::abs(x) * 50.0f;
    std::vector<float> mask_out(257), frame_out(512), next_a(512), next_b(512);
    const std::vector<std::int64_t> bins{1, 1, 257}, time{1, 1, 512}, st{1, 2, 128, 2};
    // The positions are mic, state, far, as in the canceller's own binding. The tensors refer to
    // these vectors' memory, so the vectors must not be resized from here on.
    mask->bind_inputs({{{mags_mic, bins}, {state_a, st}, {mags_far, bins}}});
    mask->bind_output("Identity", {mask_out, bins});
    // The next states are not copied back, so each iteration starts from the same state and the
    // floor leaves out that copy.
    mask->bind_output("Identity_1", {next_a, st});
    frame->bind_inputs({{{frame_mic, time}, {state_b, st}, {frame_far, time}}});
    frame->bind_output("Identity", {frame_out, time});
    frame->bind_output("Identity_1", {next_b, st});
    aec::RunOutputs outputs;
    Percentiles p(state);
    for (auto _ : state) {
        p.time([&] {
            auto e1 = mask->run(outputs);
            auto e2 = frame->run(outputs);
            benchmark::DoNotOptimize(e1);
            benchmark::DoNotOptimize(e2);
        });
    }
    p.report(double(aec::hop_length) / aec::sample_rate_hz);
}

// Times the whole build, both sessions included, and also the destruction of the canceller at the
// end of each iteration.
void BM_CancellerBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto c = aec::build_echo_canceller();
        if (!c) {
            state.SkipWithError("no echo-canceller models in this build");
            return;
        }
        benchmark::DoNotOptimize(c);
    }
}

BENCHMARK(BM_BareSessionRunsPerHop)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_CancellerPerHop)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_CancellerPer1920Call)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
// Timed by the library itself, with five iterations instead of a minimum time.
BENCHMARK(BM_CancellerBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
