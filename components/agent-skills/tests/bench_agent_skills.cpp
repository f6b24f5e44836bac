// Time of the skill commands' bodies: agent_skills_list with the
// four agents installed, and a claude_code install into a 5 MB ~/.claude.json (Claude Code keeps
// its per-project history there). Each iteration is timed on its own; p50 and p99 are counters.
#include "agent_skills/agent_skills.h"
#include "large_home.h"
#include "testing/rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

namespace fs = std::filesystem;
using namespace agent_skills;
using agent_skills_bench::Home;

const std::vector<SkillFile> skill = {{"SKILL.md", std::string(4000, 'x')}, {"refs/api.md", std::string(20000, 'y')}};

template <class Body>
void timed(benchmark::State& state, Body body) {
    // Holds one sample in milliseconds for each iteration, timed by the steady clock, which does
    // not jump when the system time is set.
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // The samples must be sorted for these positions to be percentiles. With 100 samples p50 is at
    // index 50 and p99 at 99, which is the slowest one; with 1000 they are at 500 and 990.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The first iteration adds the server's entry and the later ones replace it, so the file keeps
// nearly the same size throughout.
void BM_ClaudeInstall5MB(benchmark::State& state) {
    Home home(5 << 20);
    state.counters["config_MB"] = static_cast<double>(fs::file_size(home.home / ".claude.json")) / (1 << 20);
    timed(state, [&] {
        auto status = install_agent_skill(CodingAgent::claude_code, "https://quelto.app/mcp/me", "quelto_abc123", skill);
        if (!status || !status->installed) state.SkipWithError("install failed");
    });
}
BENCHMARK(BM_ClaudeInstall5MB)->Unit(benchmark::kMillisecond)->Iterations(100);

// The install's parts: the strict ordered parse and the pretty text of the same file.
void BM_Parse5MB(benchmark::State& state) {
    Home home(5 << 20);
    // Read before the timing starts, so that the samples hold the parse without the disk.
    const std::string text = testkit::read_file(home.home / ".claude.json");
    timed(state, [&] { benchmark::DoNotOptimize(parse_agent_config("c", text)); });
}
BENCHMARK(BM_Parse5MB)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Pretty5MB(benchmark::State& state) {
    Home home(5 << 20);
    const Json root = *parse_agent_config("c", testkit::read_file(home.home / ".claude.json"));
    timed(state, [&] { benchmark::DoNotOptimize(to_pretty_json(root)); });
}
BENCHMARK(BM_Pretty5MB)->Unit(benchmark::kMillisecond)->Iterations(50);

// The installs are setup and are not timed. The timed body checks the count, so that a list that
// failed early is not measured as a fast one.
void BM_ListFourInstalled5MB(benchmark::State& state) {
    Home home(5 << 20);
    for (auto agent : coding_agents)
        if (!install_agent_skill(agent, "https://quelto.app/mcp/me", "quelto_abc123", skill)) state.SkipWithError("setup");
    timed(state, [&] {
        auto list = agent_skills_list();
        if (!list || list->size() != 4) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(list);
    });
}
BENCHMARK(BM_ListFourInstalled5MB)->Unit(benchmark::kMillisecond)->Iterations(100);

// The same listing with a configuration of about 2000 bytes; the distance to the 5 MB run is the
// share that grows with the file.
void BM_ListFourInstalledSmall(benchmark::State& state) {
    Home home(2000);
    for (auto agent : coding_agents)
        if (!install_agent_skill(agent, "https://quelto.app/mcp/me", "quelto_abc123", skill)) state.SkipWithError("setup");
    timed(state, [&] { benchmark::DoNotOptimize(agent_skills_list()); });
}
BENCHMARK(BM_ListFourInstalledSmall)->Unit(benchmark::kMillisecond)->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
