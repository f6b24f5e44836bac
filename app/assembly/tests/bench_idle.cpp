// Idle cost of the real program beside a bare GTK + WebKitGTK window (the floor), both showing
// the same page of the service's https origin (private mount namespace) at the same time: after
// the pages loaded and a settling pause, 60 s in which nothing happens. Prints, per thread of
// each process, the CPU time (schedstat) and the wake-ups (voluntary context switches) per
// second, then the totals of each process and of its whole tree (the web and network
// processes included). Needs a display and a session bus; root.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_bench.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto settle = 5s;
constexpr auto measured = 60s;

const char* idle_page = R"(<!doctype html><title>Notes</title>
<h1>Meeting notes</h1><p>Nothing records, nothing is shown, nothing is shared.</p>
<script>addEventListener("load", function () { fetch("/loaded?" + (window.__QUELTO_IPC__ ? "program" : "floor")); });</script>)";

struct ThreadUse {
    std::string name;
    double cpu_ns = 0;
    double wakeups = 0;
};

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// pid -> parent pid, for every process.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0) continue;
        auto stat = first_line(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        out[pid] = static_cast<pid_t>(ppid);
    }
    return out;
}

// `root` and every process below it.
std::vector<pid_t> tree(pid_t root) {
    auto parent = parents();
    std::vector<pid_t> out;
    for (const auto& [pid, ppid] : parent)
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                out.push_back(pid);
                break;
            }
    return out;
}

// Every thread of `pid` by thread id: its name, CPU time and voluntary context switches.
std::map<pid_t, ThreadUse> threads(pid_t pid) {
    std::map<pid_t, ThreadUse> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        ThreadUse use;
        use.name = first_line(task.path() / "comm");
        if (tid == pid) use.name += " (main)";
        std::istringstream(first_line(task.path() / "schedstat")) >> use.cpu_ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups = std::stod(line.substr(24));
        out[tid] = use;
    }
    return out;
}

using Snapshot = std::map<pid_t, std::map<pid_t, ThreadUse>>; // process -> thread -> use

Snapshot snapshot(pid_t root) {
    Snapshot s;
    for (pid_t pid : tree(root)) s[pid] = threads(pid);
    return s;
}

std::string process_name(pid_t pid) { return first_line("/proc/" + std::to_string(pid) + "/comm"); }

// Prints the use between the two snapshots of threads that lived through both.
void report(const char* title, pid_t root, const Snapshot& before, const Snapshot& after, double seconds) {
    std::printf("\n%s (pid %d), %.0f s idle\n", title, root, seconds);
    std::printf("  %-32s %8s %12s %12s\n", "thread", "tid", "CPU ms", "wake-ups/s");
    double tree_cpu = 0, tree_wakeups = 0;
    for (const auto& [pid, old_threads] : before) {
        auto now = after.find(pid);
        if (now == after.end()) continue;
        double cpu = 0, wakeups = 0;
        std::vector<std::pair<pid_t, ThreadUse>> rows;
        for (const auto& [tid, old] : old_threads) {
            auto t = now->second.find(tid);
            if (t == now->second.end()) continue;
            ThreadUse d{old.name, t->second.cpu_ns - old.cpu_ns, t->second.wakeups - old.wakeups};
            cpu += d.cpu_ns;
            wakeups += d.wakeups;
            rows.emplace_back(tid, d);
        }
        tree_cpu += cpu;
        tree_wakeups += wakeups;
        if (pid != root) {
            std::printf("  %-32s %8d %12.1f %12.2f\n", (process_name(pid) + " (process)").c_str(), pid, cpu / 1e6,
                        wakeups / seconds);
            continue;
        }
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.wakeups > b.second.wakeups; });
        for (const auto& [tid, d] : rows)
            if (d.wakeups > 0 || d.cpu_ns > 0)
                std::printf("  %-32s %8d %12.1f %12.2f\n", d.name.c_str(), tid, d.cpu_ns / 1e6, d.wakeups / seconds);
        std::printf("  %-32s %8s %12.1f %12.2f\n", "= this process", "", cpu / 1e6, wakeups / seconds);
    }
    std::printf("  %-32s %8s %12.1f %12.2f\n", "= whole tree", "", tree_cpu / 1e6, tree_wakeups / seconds);
}

} // namespace

int main() {
    ServiceBench bench;
    if (!bench.start()) return 1;
    auto& server = *bench.server;
    server.serve("/*", idle_page); // later registrations win
    server.serve("/desktop/agenda/", R"({"events":[],"calendars":0})", "application/json");
    server.serve("/loaded", "ok", "text/plain");
    const std::string site = "https://" + std::string(SERVICE_HOST) + "/";
    auto program = testkit::Child::spawn({QUELTO_DESKTOP_EXE}, bench.program_env(bench.dir.path()));
    testkit::TempDir floor_dir;
    auto floor = testkit::Child::spawn({BENCH_FLOOR, site + "desktop/welcome/"}, bench.program_env(floor_dir.path()));
    auto loaded = [&](const std::string& who) {
        for (const auto& r : server.requests_to("/loaded"))
            if (r.query == who) return true;
        return false;
    };
    if (!testkit::wait_until([&] { return loaded("program") && loaded("floor"); }, 120s)) {
        std::fprintf(stderr, "the pages did not load\n%s", program->err().c_str());
        return 1;
    }
    std::this_thread::sleep_for(settle); // start-up work ends: the program's first probes and loads
    auto program_before = snapshot(program->pid());
    auto floor_before = snapshot(floor->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    auto program_after = snapshot(program->pid());
    auto floor_after = snapshot(floor->pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("program", program->pid(), program_before, program_after, seconds);
    report("bare GTK + WebKitGTK window", floor->pid(), floor_before, floor_after, seconds);
    program->kill(SIGTERM);
    floor->kill(SIGTERM);
    program->wait(30s);
    floor->wait(30s);
    return 0;
}
