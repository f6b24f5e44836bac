// Per-frame cost of the recorder loop's own work on one 120 ms frame (1,920 samples):
// echo gate, the stereo payload, and the three WAV backup writes.
#include "quelto_audio/gate.h"
#include "quelto_audio/pcm.h"
#include "quelto_audio/wav_backup.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

struct Frame {
    std::vector<float> raw, speaker, processed;
    Frame() : raw(1920), speaker(1920), processed(1920) {
        for (std::size_t i = 0; i < 1920; ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            speaker[i] = 0.3f * std::sin(2.0f * 3.14159265f * 1000.0f * t);
            // The microphone hears its own 440 Hz tone plus 5% of the speaker: 0.05 * 0.3 gives a
            // leak of at most 0.015 beside the 0.2 voice. The processed lane is the same tone
            // without that leak.
            raw[i] = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * t) + 0.05f * speaker[i];
            processed[i] = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * t);
        }
    }
};

void BM_Gate(benchmark::State& state) {
    const Frame f;
    quelto_audio::EchoGate gate;
    std::vector<float> processed = f.processed;
    for (auto _ : state) {
        // Restores the ungated samples, so a pass never works on the previous pass's result. The
        // sizes match, so this copies without allocating, but the copy is part of the measured
        // time.
        processed = f.processed;
        gate.process(processed, f.raw, f.speaker);
        benchmark::DoNotOptimize(processed.data());
    }
}
BENCHMARK(BM_Gate);

void BM_Payload(benchmark::State& state) {
    const Frame f;
    // Kept outside the loop so that storage it gains in one pass can serve the next.
    std::vector<float> scratch;
    for (auto _ : state) benchmark::DoNotOptimize(quelto_audio::interleave_pcm16(f.processed, f.speaker, scratch));
}
BENCHMARK(BM_Payload);

void BM_ThreeWavWrites(benchmark::State& state) {
    const Frame f;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/quelto-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    {
        auto made = quelto_audio::BackupWriters::open(dir, true);
        // Refers into the variant, which must outlive it; std::get throws if the open gave the
        // other alternative.
        auto& writers = std::get<quelto_audio::BackupWriters>(made);
        for (auto _ : state) benchmark::DoNotOptimize(writers.write(f.raw, f.processed, f.speaker));
        writers.finalize();
    }
    // Runs after the inner block has destroyed the writers, so no writer outlives its folder.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThreeWavWrites);

void BM_WholeFrame(benchmark::State& state) {
    const Frame f;
    quelto_audio::EchoGate gate;
    std::vector<float> scratch, processed;
    char tmpl[] = "/tmp/quelto-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    {
        auto made = quelto_audio::BackupWriters::open(dir, true);
        auto& writers = std::get<quelto_audio::BackupWriters>(made);
        for (auto _ : state) {
            processed = f.processed;
            gate.process(processed, f.raw, f.speaker);
            // Payload and backups both take the samples as the gate left them, so the gate has to
            // run first.
            benchmark::DoNotOptimize(quelto_audio::interleave_pcm16(processed, f.speaker, scratch));
            benchmark::DoNotOptimize(writers.write(f.raw, processed, f.speaker));
        }
        writers.finalize();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WholeFrame);

} // namespace

BENCHMARK_MAIN();
