// Page-bridge benchmark from a page on the service's https origin (private mount namespace,
// as in the GUI tests): invoke round trip against the bare WebKit message-handler round trip
// (the floor), and 7,680-byte frames through a channel, paced at 100 per second (CPU of the
// whole process tree above idle) and unpaced (frames per second). Needs a display; root.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/http_server.h"
#include "testing/service_namespace.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Filled by main before the benchmarks run; BM_page_bridge reads its error first and then builds
// the server options from it.
testkit::ServiceNamespace g_ns;

// CPU seconds used so far by pid and its descendants.
double tree_cpu_seconds(pid_t root) {
    // Works in two passes: one walk over /proc records the parent and CPU time of each process,
    // then the sum picks those whose chain of parents leads to root.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        // Entries whose names are not numbers give 0 here and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the fields are counted from the last one. A process that ended after the
        // directory was read gives no text and is skipped.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0;
        unsigned long utime = 0, stime = 0;
        rest >> state >> ppid;
        // After the state and the parent pid, nine fields (5 to 13 of the stat line) come before
        // utime and stime, fields 14 and 15, which are in clock ticks.
        for (int i = 0; i < 9; ++i) rest >> skip;
        rest >> utime >> stime;
        parent[pid] = static_cast<pid_t>(ppid);
        cpu[pid] = static_cast<double>(utime + stime) / tick;
    }
    closedir(proc);
    double total = 0;
    // Climbs from each process towards pid 1 and adds its time once if root is met. With root 100,
    // a process 120 whose parent is 110, itself a child of 100, goes 120, 110, 100 and counts. An
    // unrecorded parent ends the climb.
    for (const auto& [pid, s] : cpu)
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                total += s;
                break;
            }
    return total;
}

// The page drives the whole measurement and posts its figures to /result before demo_done. Each
// kind of call gets 200 warm-up calls, then 200 batches, so pct takes sorted sample 100 for p50
// and 198 for p99. Each mark is awaited, so the CPU reading is finished before the next phase
// starts.
const char* page = R"(<!doctype html><script>
const I = window.__QUELTO_IPC__;
const mark = name => fetch('/mark/' + name);
function pct(a, p) { a = a.slice().sort((x, y) => x - y); return a[Math.min(a.length - 1, Math.floor(a.length * p))]; }
// The page clock ticks in whole milliseconds, so each sample is the mean of a batch of 100 calls:
// a step of 10 µs, small beside a round trip of about 200 µs.
// The kinds of call take turns batch by batch, so a change of load on the machine falls on
// all of them alike.
async function rounds(n, fs) { const t = {};
  for (const k in fs) { t[k] = []; for (let i = 0; i < 200; i++) await fs[k](); }
  for (let i = 0; i < n; i++) for (const k in fs) { const f = fs[k], s = performance.now();
    for (let j = 0; j < 100; j++) await f(); t[k].push((performance.now() - s) / 100); }
  const r = {}; for (const k in t) r[k] = {p50: pct(t[k], 0.5), p99: pct(t[k], 0.99)}; return r; }
// Ends with the last frame, which always arrives; a page that falls more than the channel's
// bound behind loses older ones.
async function frames(count, interval) {
  let got = 0, bytes = 0, t0 = 0;
  const all = new Promise(resolve => { const ch = new I.Channel(f => { bytes += f.length; got++;
      if ((f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24) === count - 1) resolve(); });
    t0 = performance.now();
    I.invoke('demo_frames', {onFrame: ch, count: count, size: 7680, interval_ms: interval, numbered: true}); });
  await all;
  return {frames: got, bytes: bytes, seconds: (performance.now() - t0) / 1000};
}
addEventListener('load', async () => {
  const bare = window.webkit.messageHandlers.bare;
  const r = await rounds(200, {bare: () => bare.postMessage({x: 1}), invoke: () => I.invoke('demo_echo', {x: 1}),
                               dispatch: () => I.invoke('audio_room_available')});
  await mark('idle-start'); await new Promise(res => setTimeout(res, 5000)); await mark('idle-end');
  await mark('paced-start'); r.paced = await frames(500, 10); await mark('paced-end');
  // The floor of the paced run: one bare round trip every 10 ms carrying the same 10,240 characters.
  const filler = 'A'.repeat(10240);
  await mark('bare-start'); const b0 = performance.now();
  for (let i = 0; i < 500; i++) { await bare.postMessage(filler); await new Promise(res => setTimeout(res, 10 - ((performance.now() - b0) % 10))); }
  r.bareSeconds = (performance.now() - b0) / 1000; await mark('bare-end');
  r.burst = await frames(3000, 0);
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
  await I.invoke('demo_done', {code: 0});
});
</script>)";

// Starts the demo program on the bench page, waits for it to end, then combines the page's timings
// with the CPU readings taken at its marks.
void BM_page_bridge(benchmark::State& state) {
    if (!g_ns.error.empty()) {
        state.SkipWithError(("no private namespace: " + g_ns.error).c_str());
        return;
    }
    for (auto _ : state) {
        auto o = testkit::service_https_options(g_ns);
        testkit::HttpServer server(o);
        std::mutex m;
        std::map<std::string, double> cpu_at;
        pid_t pid = 0;
        server.serve("/bench.html", page);
        server.handle("/mark/*", [&](const testkit::HttpRequest& r) {
            // The same lock guards pid and cpu_at, which the request handler shares with the code
            // that starts the program.
            std::lock_guard lock(m);
            // The path without its first six characters is the key: "/mark/idle-start" is stored
            // as "idle-start".
            cpu_at[r.path.substr(6)] = tree_cpu_seconds(pid);
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        std::string url = "main=https://" + std::string(SERVICE_HOST) + "/bench.html";
        char* args[] = {const_cast<char*>(IPC_DEMO), url.data(), nullptr};
        {
            // Held across the spawn, so a mark that comes in early waits until pid has been
            // written.
            std::lock_guard lock(m);
            posix_spawn(&pid, IPC_DEMO, nullptr, nullptr, args, environ);
        }
        int status = 0;
        // The page posts its result and awaits the reply before it asks the program to end, so on
        // a full run the result is already with the server here.
        waitpid(pid, &status, 0);
        auto result = server.requests_to("/result");
        if (result.empty()) {
            state.SkipWithError("the page gave no result");
            return;
        }
        json r = json::parse(result.back().body);
        state.counters["bare_p50_ms"] = r["bare"]["p50"].get<double>();
        state.counters["bare_p99_ms"] = r["bare"]["p99"].get<double>();
        state.counters["invoke_p50_ms"] = r["invoke"]["p50"].get<double>();
        state.counters["invoke_p99_ms"] = r["invoke"]["p99"].get<double>();
        state.counters["invoke_over_bare_p50"] = r["invoke"]["p50"].get<double>() / r["bare"]["p50"].get<double>();
        state.counters["invoke_over_bare_p99"] = r["invoke"]["p99"].get<double>() / r["bare"]["p99"].get<double>();
        state.counters["dispatch_p50_ms"] = r["dispatch"]["p50"].get<double>();
        state.counters["dispatch_p99_ms"] = r["dispatch"]["p99"].get<double>();
        // The page idles for 5 seconds between these marks, so this is the share of one CPU in use
        // at rest: 0.05 CPU seconds give 0.01, or 1 percent.
        double idle = (cpu_at["idle-end"] - cpu_at["idle-start"]) / 5.0;
        double paced_seconds = r["paced"]["seconds"].get<double>();
        double paced = (cpu_at["paced-end"] - cpu_at["paced-start"]) / paced_seconds;
        // Idle use is taken off first: 0.60 CPU seconds over 5.0 seconds is 0.12, and less an idle
        // 0.01 that reports 11 percent.
        state.counters["paced_100fps_cpu_pct_over_idle"] = (paced - idle) * 100.0;
        state.counters["idle_cpu_pct"] = idle * 100.0;
        double bare = (cpu_at["bare-end"] - cpu_at["bare-start"]) / r["bareSeconds"].get<double>();
        state.counters["bare_100ps_cpu_pct_over_idle"] = (bare - idle) * 100.0;
        state.counters["burst_frames_per_s"] = r["burst"]["frames"].get<double>() / r["burst"]["seconds"].get<double>();
        // The page was promised 3000 frames and counted those it got, so 2,900 received means 100
        // dropped.
        state.counters["burst_frames_dropped"] = 3000 - r["burst"]["frames"].get<double>();
        state.counters["paced_frames_dropped"] = 500 - r["paced"]["frames"].get<double>();
        // The time is a fixed placeholder, since the real results are the counters; UseManualTime
        // makes the library take it instead of the clock.
        state.SetIterationTime(1);
    }
}
// One iteration is a complete run of the demo program, with the repeated sampling done inside the
// page.
BENCHMARK(BM_page_bridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Must come before the benchmarks run, because they read g_ns.
    g_ns = testkit::enter_service_namespace(SERVICE_HOST);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
