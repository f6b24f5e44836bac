// Parse time of a call's arguments by number of keys: the bridge's parser against the
// library's own parser into the same insertion-ordered value (whose key search makes it
// quadratic). Prints one line per size; no display needed. The million-key object is above
// the size limit: it is refused without being read.
#include "shell/ipc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <nlohmann/json.hpp>

namespace {

std::string object_of(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

void BM_call_args(benchmark::State& state) {
    const std::string text = object_of(state.range(0));
    bool refused = false;
    for (auto _ : state) {
        auto parsed = shell::parse_call_args(text);
        refused = std::holds_alternative<shell::ArgsError>(parsed);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["keys"] = static_cast<double>(state.range(0));
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["refused"] = refused ? 1 : 0; // a million keys are above the size limit
}
BENCHMARK(BM_call_args)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_library_ordered_parse(benchmark::State& state) {
    const std::string text = object_of(state.range(0));
    for (auto _ : state) {
        auto parsed = shell::Json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_library_ordered_parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
