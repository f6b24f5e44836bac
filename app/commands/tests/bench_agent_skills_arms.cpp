// What agent_skills_install costs the thread that receives the page's command (the main thread
// in the program) beside the time until its answer, with a ~/.claude.json of 5 MB and 20 MB and
// a small one. Each iteration is timed on its own; p50 and p99 are counters.
#include "commands/dispatcher.h"
#include "dispatch_call.h"
#include "large_home.h"
#include "shell/application.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace {

using Ms = std::chrono::duration<double, std::milli>;

const shell::Json install_args = shell::Json::parse(
    R"({"agent":"claude_code","mcpUrl":"https://quelto.app/mcp/me","apiKey":"quelto_abc123",)"
    R"("files":[{"path":"SKILL.md","content":"# Quelto\nUse the quelto server."}]})");

void percentiles(benchmark::State& state, const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters[std::string(name) + "_p50_ms"] = ms[ms.size() / 2];
    state.counters[std::string(name) + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_InstallCallingThreadVsAnswer(benchmark::State& state) {
    agent_skills_bench::Home home(static_cast<std::size_t>(state.range(0)));
    shell::Application app(shell::AppOptions{}); // its blocking pool runs the file work
    const quelto::Dispatcher dispatcher = commands_test::dispatcher_with();
    std::vector<double> calling, answered;
    for (auto _ : state) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto done = promise->get_future();
        const auto t0 = std::chrono::steady_clock::now();
        dispatcher.dispatch(shell::Call::native("agent_skills_install", install_args, "main", "https://quelto.app/",
                                                app.handle(),
                                                [promise](bool ok, std::string) { promise->set_value(ok); }));
        const auto t1 = std::chrono::steady_clock::now();
        if (!done.get()) state.SkipWithError("install failed");
        const auto t2 = std::chrono::steady_clock::now();
        calling.push_back(Ms(t1 - t0).count());
        answered.push_back(Ms(t2 - t0).count());
    }
    percentiles(state, "calling_thread", calling);
    percentiles(state, "answer", answered);
}
BENCHMARK(BM_InstallCallingThreadVsAnswer)
    ->Arg(2000)
    ->Arg(5 << 20)
    ->Arg(20 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
