// Start and stop of whole recordings on the rig's PulseAudio (run it inside the rig): the
// time from the start's call to the first frame at the sink, and from the stop's call to its
// report. Tones play into both sinks for the whole run, so the null sinks are awake.
#include "quelto_audio/recording.h"
#include "recording_test_support.h"

#include <benchmark/benchmark.h>

namespace {

using namespace recording_test;

struct Tones {
    testkit::TempDir dir;
    std::unique_ptr<testkit::Child> mic = play(make_tone(dir, 440, 600), "micsink");
    std::unique_ptr<testkit::Child> speaker = play(make_tone(dir, 1000, 600, 0.3), "spk");
    Tones() { std::this_thread::sleep_for(3s); }
};

Tones& tones() {
    static Tones playing;
    return playing;
}

void run(benchmark::State& state, bool measure_stop) {
    const std::optional<bool> echo = state.range(0) != 0;
    tones();
    testkit::TempDir data;
    for (auto _ : state) {
        auto sink = std::make_shared<CollectingSink>();
        const auto start = Clock::now();
        auto started = quelto_audio::start_recording(context_for(data.path()), sink, std::nullopt, echo);
        if (!std::holds_alternative<quelto_audio::StartedRecording>(started)) {
            state.SkipWithError(std::get<std::string>(started).c_str());
            return;
        }
        auto recording = std::move(std::get<quelto_audio::StartedRecording>(started).recording);
        if (!sink->wait_for_frames(measure_stop ? 5 : 1, 30s)) {
            state.SkipWithError("no frame within 30 s");
            return;
        }
        const auto first = sink->times().front();
        const auto stop = Clock::now();
        quelto_audio::stop_recording(std::move(recording));
        const auto stopped = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(measure_stop ? stopped - stop : first - start).count());
    }
}

void BM_StartToFirstFrame(benchmark::State& state) { run(state, false); }
void BM_StopToReport(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_StartToFirstFrame)->ArgName("echo")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StopToReport)->ArgName("echo")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
