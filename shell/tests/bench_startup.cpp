// Startup to the launch page's first load, and resident memory of the whole process tree
// (UI, web and network processes) one second later: the shell demo against a bare GTK +
// WebKitGTK program that shows the same page. Needs a display.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts a program with its standard output on a pipe, waits for its LOADED line, then sums the
// memory of its process tree before ending it. The load time is the one the program prints,
// counted from its own start, so spawning is not in it. measure passes that time to the benchmark
// library and averages the memory over the runs.
extern char** environ;

namespace {

// Sum of VmRSS (kB) of pid and all its descendants.
long tree_rss_kb(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        // Names that are not numbers, such as "meminfo", give 0 and are skipped.
        if (pid <= 0) continue;
        std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
            if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
        }
    }
    closedir(proc);
    long total = 0;
    for (const auto& [pid, kb] : rss) {
        // Climbs from each process towards the root, after both maps are full because a child may
        // be listed before its parent. With root 100, 120 under 100 and 130 under 120, the path
        // 130, 120, 100 adds 130's memory. An unknown parent gives 0 and ends the climb.
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += kb;
                break;
            }
        }
    }
    return total;
}

struct Run {
    double load_ms = 0;
    long rss_kb = 0;
};

Run run_once(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, fgets can reach end of file if the program quits without
    // a LOADED line; load_ms then stays 0.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    Run r;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "LOADED", 6) == 0) {
            const char* t = std::strstr(line, " t=");
            // Skips the three characters of " t=", so "LOADED t=412" gives 412.
            r.load_ms = t ? std::atof(t + 3) : 0;
            break;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.rss_kb = tree_rss_kb(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The read end stays open until the program has exited, so lines it prints after LOADED do not
    // hit a closed pipe.
    fclose(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the helpers go
    return r;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
    double rss_sum = 0;
    int n = 0;
    for (auto _ : state) {
        Run r = run_once(argv);
        state.SetIterationTime(r.load_ms / 1000.0);
        rss_sum += static_cast<double>(r.rss_kb);
        ++n;
    }
    state.counters["rss_MB"] = rss_sum / n / 1024.0;
}

void BM_floor_gtk_webkit(benchmark::State& state) { measure(state, {BENCH_FLOOR}); }
// The "-" fills the target's place, which floor mode does not use.
void BM_shell_demo(benchmark::State& state) { measure(state, {SHELL_DEMO, "floor", "-", "en", "index.html"}); }

BENCHMARK(BM_floor_gtk_webkit)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shell_demo)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
