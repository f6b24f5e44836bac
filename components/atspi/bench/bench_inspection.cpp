// Figures of one meeting inspection against the fixture program posing as "zoom" with a
// 4,000-node window: wall time, bus calls and calls per node (median of 5), beside as many
// bare GetRole round trips on one connection; the process listing; an inspection with a
// stopped application. Beside the wall time, the processor time that the inspecting process,
// the inspected application and the accessibility bus daemon spent in it, and the load average.
// Run under the test rig (display, session and accessibility buses):
//   quelto_atspi_bench <fixture program>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "atspi/inspection.h"
#include "testing/rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Processor time (user and system) of process `pid` so far, in ms; 0 when unreadable.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double self_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string load_average() {
    double load[3] = {};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::unique_ptr<testkit::Child> start(const std::filesystem::path& fixture, const testkit::TempDir& dir,
                                      const std::string& name, std::vector<std::string> words) {
    const auto link = dir / name;
    std::filesystem::create_symlink(fixture, link);
    words.insert(words.begin(), link.string());
    return testkit::Child::spawn(words);
}

atspi::InspectionOptions only(std::set<std::uint32_t> pids, atspi::InspectionStats* stats) {
    atspi::InspectionOptions options;
    options.deadline = std::chrono::seconds(600);
    options.stats = stats;
    options.list_processes = [pids] {
        std::set<std::uint32_t> seen;
        auto rows = detect::list_meeting_app_processes(detect::read_process_table(), seen, getpid());
        std::erase_if(rows, [&](const auto& r) { return !pids.contains(r.pid); });
        return rows;
    };
    return options;
}

// Waits until the inspection of `pid` reads `nodes` nodes.
bool wait_ready(std::uint32_t pid, std::size_t nodes) {
    return testkit::wait_until(
        [&] {
            atspi::InspectionStats stats;
            atspi::inspect_meeting(only({pid}, &stats));
            return stats.nodes >= nodes;
        },
        std::chrono::seconds(120));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <fixture program>\n", argv[0]);
        return 2;
    }
    std::printf("load average at start: %s on %ld cores\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    const auto fixture = std::filesystem::absolute(argv[1]);
    testkit::TempDir dir;
    auto zoom = start(fixture, dir, "zoom", {"window", "Zoom Meeting", "button", "Leave", "labels", "3997"});
    const auto pid = static_cast<std::uint32_t>(zoom->pid());
    if (!wait_ready(pid, 4000)) {
        std::fprintf(stderr, "the fixture's window never showed 4000 nodes\n");
        return 1;
    }

    // The accessibility bus daemon's process, for its share of the work.
    pid_t daemon = 0;
    if (auto bus = atspi::Bus::open(std::nullopt, Clock::now() + std::chrono::seconds(30))) {
        daemon = static_cast<pid_t>(atspi::atspi_app_process_id(*bus, "org.freedesktop.DBus").value_or(0));
    }

    std::vector<double> walls, round_trips, own_cpu, app_cpu, daemon_cpu;
    std::size_t calls = 0, nodes = 0;
    for (int run = 0; run < 5; ++run) {
        atspi::InspectionStats stats;
        const double own0 = self_cpu_ms(), app0 = cpu_ms(zoom->pid()), daemon0 = daemon ? cpu_ms(daemon) : 0;
        const auto t0 = Clock::now();
        const auto rows = atspi::inspect_meeting(only({pid}, &stats));
        walls.push_back(ms_since(t0));
        own_cpu.push_back(self_cpu_ms() - own0);
        app_cpu.push_back(cpu_ms(zoom->pid()) - app0);
        if (daemon) daemon_cpu.push_back(cpu_ms(daemon) - daemon0);
        calls = stats.calls_sent;
        nodes = stats.nodes;
        if (rows.size() != 1 || !rows[0].is_meeting) std::fprintf(stderr, "unexpected row in run %d\n", run);

        // As many bare GetRole calls, one after another, on one connection.
        auto bus = atspi::Bus::open(std::nullopt, Clock::now() + std::chrono::seconds(600));
        atspi::ObjectRef window;
        {
            auto app = atspi::find_meeting_application(*bus, {"us.zoom.xos", "zoom", pid}, getpid());
            window = atspi::list_app_windows(*bus, *app).front();
        }
        const auto t1 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i)
            bus->await(bus->call(window.bus_name, window.object_path, atspi::accessible_interface, "GetRole", "u"));
        round_trips.push_back(ms_since(t1));
    }
    const double wall = median(walls);
    const double bare = median(round_trips);
    std::printf("inspection of a %zu-node window: median %.0f ms over 5 runs (runs:", nodes, wall);
    for (double w : walls) std::printf(" %.0f", w);
    std::printf(")\n");
    std::printf("bus calls: %zu, %.2f per node\n", calls, double(calls) / double(nodes));
    std::printf("the same number of bare GetRole round trips in sequence: median %.0f ms (%.0f us each)\n", bare,
                bare * 1000.0 / double(calls));
    std::printf("inspection against sequential round trips: %.2f\n", wall / bare);
    std::printf("processor time per inspection (median): inspector %.0f ms, application %.0f ms", median(own_cpu),
                median(app_cpu));
    if (!daemon_cpu.empty()) std::printf(", accessibility bus daemon %.0f ms", median(daemon_cpu));
    std::printf("\nload average after the inspections: %s\n", load_average().c_str());

    std::vector<double> listings;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        std::set<std::uint32_t> seen;
        detect::list_meeting_app_processes(detect::read_process_table(), seen, getpid());
        listings.push_back(ms_since(t0));
    }
    std::printf("process listing: median %.2f ms\n", median(listings));

    auto hung = start(fixture, dir, "slack", {"window", "Slack", "button", "Leave huddle"});
    const auto hung_pid = static_cast<std::uint32_t>(hung->pid());
    wait_ready(hung_pid, 2);
    zoom.reset();
    hung->kill(SIGSTOP);
    const auto t0 = Clock::now();
    atspi::inspect_meeting(only({hung_pid}, nullptr));
    const double hung_ms = ms_since(t0);
    hung->kill(SIGCONT);
    std::printf("inspection of a stopped application (kill -STOP): %.0f ms\n", hung_ms);
    return 0;
}
