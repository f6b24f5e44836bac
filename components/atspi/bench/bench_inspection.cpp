// Figures of one meeting inspection against the fixture program posing as "zoom" with a
// 4,000-node window: wall time, processor time, bus calls and calls per node (median of 5),
// beside the floor (a plain single-threaded sd-bus client walking the same window with the
// same calls, pipelined) and as many bare GetRole round trips on one connection; the process listing; an inspection with a
// stopped application. Beside the wall time, the processor time that the inspecting process,
// the inspected application and the accessibility bus daemon spent in it, and the load average.
// Run under the test rig (display, session and accessibility buses):
//   quelto_atspi_bench <fixture program>
#include <algorithm>
#include <cstdarg>
#include <deque>
#include <span>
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
#include "detect/ax_read.h"
#include "testing/rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Processor time (user and system) of process `pid` so far, in ms; 0 when unreadable.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name sits in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one. For "42 (a) b) S 1", skipping two characters leaves "S 1", which
    // begins with field 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The index follows the one-based numbering of /proc/<pid>/stat, so fields 14 and 15 are user
    // and system time. A short line ends the loop early and leaves the missing time at 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 25 ticks become 250 ms, and
    // differences smaller than 10 ms don't show.
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF adds up the threads of this process, so work done on helper threads is counted too.
// The result is a running total; callers subtract an earlier reading.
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

// Takes a copy, so sorting leaves the caller's list in run order for printing. The list must not
// be empty; five values give index 2, the middle one, and an even count gives the upper of the two
// middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::unique_ptr<testkit::Child> start(const std::filesystem::path& fixture, const testkit::TempDir& dir,
                                      const std::string& name, std::vector<std::string> words) {
    // The link gives the same fixture binary a different program name, since its path becomes the
    // first word of the command line. Each name can be used once per directory, because
    // create_symlink throws if the link exists.
    const auto link = dir / name;
    std::filesystem::create_symlink(fixture, link);
    words.insert(words.begin(), link.string());
    return testkit::Child::spawn(words);
}

// Builds options that limit an inspection to the given processes. `stats` may be null; otherwise
// it must stay alive until the inspection ends, because the options keep just the pointer.
atspi::InspectionOptions only(std::set<std::uint32_t> pids, atspi::InspectionStats* stats) {
    atspi::InspectionOptions options;
    options.deadline = std::chrono::seconds(600);
    options.stats = stats;
    // `pids` is captured by value because the callback is called after this function has returned.
    // The process table is read afresh inside the callback, so an inspection that calls it pays
    // for a real listing.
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
    // Each poll is a complete inspection whose rows are dropped; the node count in the stats
    // decides. False after 120 seconds means the window never reached the size.
    return testkit::wait_until(
        [&] {
            atspi::InspectionStats stats;
            atspi::inspect_meeting(only({pid}, &stats));
            return stats.nodes >= nodes;
        },
        std::chrono::seconds(120));
}


// The floor: a plain single-threaded sd-bus client that walks the same window with the same
// calls per node (GetRole, Name, Description, GetAttributes, GetState, GetChildren, then
// GetText and GetExtents where the inspection sends them, and every child's Name), pipelined:
// up to 32 nodes in flight, driven by sd_bus_process and sd_bus_wait.
struct Floor {
    sd_bus* bus = nullptr;
    std::string destination;
    // Paths found but not yet started. Children are added at the back and taken from the front, so
    // the walk goes level by level.
    std::deque<std::string> waiting;
    // `started` and `in_flight` count nodes, while `calls` counts messages; the first two drive
    // the limits in floor_walk.
    std::size_t started = 0, in_flight = 0, calls = 0;
};

// State of one node while its calls are out. It lives on the heap as the user data of every
// callback, and floor_release frees it after the last reply.
struct FloorNode {
    Floor* floor;
    std::string path;
    bool name_known = false; // read by its parent, as the walk does
    // Replies still needed before floor_second can choose the next calls. GetChildren is not among
    // them.
    int first_left = 5;
    // Calls sent for this node and not yet answered, GetChildren and the second round included.
    int pending = 0;
    std::optional<std::uint32_t> role;
    std::optional<detect::AxStates> states;
};

// Sends one call for `node` without waiting, with `done` run later from sd_bus_process. `types` is
// an sd-bus signature that must match the arguments after it; null sends an empty body.
void floor_call(FloorNode* node, const char* interface, const char* method, sd_bus_message_handler_t done,
                const char* types = nullptr, ...) {
    sd_bus_message* message = nullptr;
    sd_bus_message_new_method_call(node->floor->bus, &message, node->floor->destination.c_str(), node->path.c_str(),
                                   interface, method);
    if (types) {
        va_list args;
        va_start(args, types);
        sd_bus_message_appendv(message, types, args);
        va_end(args);
    }
    // Keeps the bus from launching a service when the destination has no owner; the call then gets
    // an error reply.
    sd_bus_message_set_auto_start(message, 0);
    // The timeout is in microseconds, so 25 seconds. A call that times out still reaches `done`,
    // with an error message, which keeps the counts moving. With no slot asked for, the bus itself
    // owns the callback's registration.
    sd_bus_call_async(node->floor->bus, nullptr, message, done, node, 25'000'000);
    sd_bus_message_unref(message);
    // Counting after the send is in time, since callbacks run on this same thread and not before
    // the next sd_bus_process.
    ++node->pending;
    ++node->floor->calls;
}

// Gives up one call's hold on the node. The last one frees it and opens a place among the 32, so
// callers must not touch the node afterwards.
void floor_release(FloorNode* node) {
    if (--node->pending > 0) return;
    --node->floor->in_flight;
    delete node;
}

// For replies whose content decides nothing: an answer, an error and a timeout all just release
// the node.
int floor_ignore(sd_bus_message*, void* data, sd_bus_error*) {
    floor_release(static_cast<FloorNode*>(data));
    return 0;
}

// Sends the calls that depend on what the node is, once role and states are in. It uses the detect
// functions to decide, so a change there changes the floor's number of calls too.
void floor_second(FloorNode* node) {
    detect::AxNode ax;
    if (node->role)
        if (auto role = detect::ax_role_name(*node->role)) ax.role = std::string(*role);
    detect::apply_states(ax, node->states);
    if (!ax.is_text_input) floor_call(node, "org.a11y.atspi.Text", "GetText", floor_ignore, "ii", 0, -1);
    if (detect::wants_frame(ax))
        floor_call(node, "org.a11y.atspi.Component", "GetExtents", floor_ignore, "u", 0u);
}

// The second round must be sent before the release. If GetChildren has already been answered,
// `pending` is 1 here; two more calls make it 3 and the release leaves 2. Releasing first would
// free the node while floor_second still needs it.
int floor_first(FloorNode* node) {
    if (--node->first_left == 0) floor_second(node);
    floor_release(node);
    return 0;
}

int floor_role(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* node = static_cast<FloorNode*>(data);
    std::uint32_t role = 0;
    // An error or an unexpected type leaves the role empty, but the reply still counts towards the
    // first round, so the node doesn't get stuck.
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read_basic(reply, 'u', &role) > 0)
        node->role = role;
    return floor_first(node);
}

int floor_state(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* node = static_cast<FloorNode*>(data);
    const void* words = nullptr;
    std::size_t size = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read_array(reply, 'u', &words, &size) >= 0)
        node->states = detect::decode_states(
            std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(words), size / sizeof(std::uint32_t)));
    return floor_first(node);
}

int floor_plain(sd_bus_message*, void* data, sd_bus_error*) { return floor_first(static_cast<FloorNode*>(data)); }

int floor_children(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* node = static_cast<FloorNode*>(data);
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_enter_container(reply, 'a', "(so)") > 0) {
        const char* name = nullptr;
        const char* path = nullptr;
        // Both strings belong to the reply; the queue stores its own copy of the path. The bus
        // name is read but not kept, as the walk stays with one destination.
        while (sd_bus_message_read(reply, "(so)", &name, &path) > 0) {
            // Counted on this node, which therefore outlives its GetChildren reply until these
            // answers are in.
            floor_call(node, "org.freedesktop.DBus.Properties", "Get", floor_ignore, "ss",
                       atspi::accessible_interface, "Name");
            node->floor->waiting.emplace_back(path);
        }
    }
    // Releases directly and not through floor_first, because GetChildren isn't part of
    // `first_left`.
    floor_release(node);
    return 0;
}

void floor_start(Floor& floor, const std::string& path, bool name_known) {
    // The 4 or 5 must equal the number of calls below that use floor_role, floor_plain or
    // floor_state. With the name known these are GetRole, Description, GetAttributes and GetState;
    // GetChildren makes `pending` 5.
    auto* node = new FloorNode{&floor, path, name_known, name_known ? 4 : 5, 0, std::nullopt, std::nullopt};
    ++floor.in_flight;
    ++floor.started;
    const char* accessible = atspi::accessible_interface;
    floor_call(node, accessible, "GetRole", floor_role);
    if (!name_known) floor_call(node, "org.freedesktop.DBus.Properties", "Get", floor_plain, "ss", accessible, "Name");
    floor_call(node, "org.freedesktop.DBus.Properties", "Get", floor_plain, "ss", accessible, "Description");
    floor_call(node, accessible, "GetAttributes", floor_plain);
    floor_call(node, accessible, "GetState", floor_state);
    floor_call(node, accessible, "GetChildren", floor_children);
}

// Walks `root` of `destination` on a new connection to the accessibility bus; the calls made.
std::size_t floor_walk(const std::string& address, const std::string& destination, const std::string& root) {
    Floor floor;
    sd_bus_new(&floor.bus);
    sd_bus_set_address(floor.bus, address.c_str());
    // Makes the connection introduce itself to the bus daemon and receive a unique name, which
    // calls routed through a bus need.
    sd_bus_set_bus_client(floor.bus, 1);
    sd_bus_start(floor.bus);
    floor.destination = destination;
    floor.waiting.push_back(root);
    for (;;) {
        // Refills up to 32 nodes at once, and starts no more than 4000 in total even if more paths
        // are waiting.
        while (!floor.waiting.empty() && floor.in_flight < 32 && floor.started < 4000) {
            // `started` is still 0 for the root alone, so just the root asks for its own name. The
            // path is copied into the node before the pop destroys the queued string.
            floor_start(floor, floor.waiting.front(), floor.started > 0);
            floor.waiting.pop_front();
        }
        // An empty queue isn't enough to stop, since a node in flight may still add children. Once
        // 4000 have started, the paths left over are ignored and the last replies are awaited.
        if (floor.in_flight == 0 && (floor.waiting.empty() || floor.started >= 4000)) break;
        const int processed = sd_bus_process(floor.bus, nullptr);
        if (processed < 0) break;
        // Sleeps only when there was nothing to process, because further messages may already be
        // read in. The wait has no limit of its own, but sd-bus still wakes for the timeouts of
        // pending calls.
        if (processed == 0) sd_bus_wait(floor.bus, UINT64_MAX);
    }
    sd_bus_flush_close_unref(floor.bus);
    return floor.calls;
}

std::string accessibility_address() {
    sd_bus* session = nullptr;
    if (sd_bus_open_user(&session) < 0) return {};
    sd_bus_message* reply = nullptr;
    std::string address;
    if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, &reply,
                           "") >= 0) {
        const char* text = nullptr;
        // The text lies inside the reply, so it is copied before the reply is released. Any
        // failure leaves the address empty.
        if (sd_bus_message_read_basic(reply, 's', &text) > 0) address = text;
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(session);
    return address;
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
    // The same 4000 caps the walk in floor_walk; the two must change together, or the floor and
    // the inspection cover different numbers of nodes.
    if (!wait_ready(pid, 4000)) {
        std::fprintf(stderr, "the fixture's window never showed 4000 nodes\n");
        return 1;
    }

    // The accessibility bus daemon's process, for its share of the work.
    pid_t daemon = 0;
    // The bus daemon owns the name org.freedesktop.DBus itself. If its process can't be found,
    // `daemon` stays 0 and its figure is left out.
    if (auto bus = atspi::Bus::open(std::nullopt, Clock::now() + std::chrono::seconds(30))) {
        daemon = static_cast<pid_t>(atspi::atspi_app_process_id(*bus, "org.freedesktop.DBus").value_or(0));
    }

    const auto address = accessibility_address();
    std::vector<double> walls, round_trips, own_cpu, app_cpu, daemon_cpu, floor_walls, floor_cpu;
    std::size_t calls = 0, nodes = 0, floor_calls = 0;
    for (int run = 0; run < 5; ++run) {
        atspi::InspectionStats stats;
        // The processor counters are read before the clock starts, and again after the wall time
        // is taken, so reading /proc doesn't add to the wall time.
        const double own0 = self_cpu_ms(), app0 = cpu_ms(zoom->pid()), daemon0 = daemon ? cpu_ms(daemon) : 0;
        const auto t0 = Clock::now();
        const auto rows = atspi::inspect_meeting(only({pid}, &stats));
        walls.push_back(ms_since(t0));
        own_cpu.push_back(self_cpu_ms() - own0);
        app_cpu.push_back(cpu_ms(zoom->pid()) - app0);
        if (daemon) daemon_cpu.push_back(cpu_ms(daemon) - daemon0);
        // Overwritten in each run, so the printed counts are those of the last run, while the
        // times are medians of five.
        calls = stats.calls_sent;
        nodes = stats.nodes;
        // Only a warning: the run's figures stay in the medians.
        if (rows.size() != 1 || !rows[0].is_meeting) std::fprintf(stderr, "unexpected row in run %d\n", run);

        // Opening this connection and finding the window happen outside the timed stretches. The
        // connection later carries the bare round trips.
        auto bus = atspi::Bus::open(std::nullopt, Clock::now() + std::chrono::seconds(600));
        atspi::ObjectRef window;
        {
            auto app = atspi::find_meeting_application(*bus, {"us.zoom.xos", "zoom", pid}, getpid());
            window = atspi::list_app_windows(*bus, *app).front();
        }
        // The floor, in the same run, on the same window.
        const double floor0 = self_cpu_ms();
        const auto t2 = Clock::now();
        // floor_walk opens and closes its own connection, so that cost is part of the floor's
        // time.
        floor_calls = floor_walk(address, window.bus_name, window.object_path);
        floor_walls.push_back(ms_since(t2));
        floor_cpu.push_back(self_cpu_ms() - floor0);

        // As many bare GetRole calls, one after another, on one connection.
        const auto t1 = Clock::now();
        // Each reply is awaited before the next call goes out, so this shows the cost of the same
        // number of calls without any overlap.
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
    std::printf("floor (single-threaded pipelined sd-bus walk, same calls): median %.0f ms wall, %.0f ms processor, "
                "%zu calls (runs:",
                median(floor_walls), median(floor_cpu), floor_calls);
    for (double w : floor_walls) std::printf(" %.0f", w);
    std::printf(")\n");
    // Above 1 the inspection costs more than the floor: 300 ms against 200 ms prints 1.50.
    std::printf("inspection against the floor: wall %.2f, processor %.2f\n", wall / median(floor_walls),
                median(own_cpu) / median(floor_cpu));
    // From milliseconds in total to microseconds per call: 2000 ms over 40,000 calls is 50 us.
    std::printf("the same number of bare GetRole round trips in sequence: median %.0f ms (%.0f us each)\n", bare,
                bare * 1000.0 / double(calls));
    std::printf("processor time per inspection (median): inspector %.0f ms, application %.0f ms", median(own_cpu),
                median(app_cpu));
    // The check also keeps median from being called on an empty list.
    if (!daemon_cpu.empty()) std::printf(", accessibility bus daemon %.0f ms", median(daemon_cpu));
    std::printf("\nload average after the inspections: %s\n", load_average().c_str());

    std::vector<double> listings;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        // A new set for each run, so nothing recorded by one listing carries over to the next.
        std::set<std::uint32_t> seen;
        detect::list_meeting_app_processes(detect::read_process_table(), seen, getpid());
        listings.push_back(ms_since(t0));
    }
    std::printf("process listing: median %.2f ms\n", median(listings));

    auto hung = start(fixture, dir, "slack", {"window", "Slack", "button", "Leave huddle"});
    const auto hung_pid = static_cast<std::uint32_t>(hung->pid());
    // The application must be on the bus with its window before it is stopped; otherwise the
    // inspection might find nothing to wait for.
    wait_ready(hung_pid, 2);
    zoom.reset();
    // A stopped process keeps its bus connection but answers nothing, so calls to it end by
    // timeout and not by an immediate error.
    hung->kill(SIGSTOP);
    const auto t0 = Clock::now();
    atspi::inspect_meeting(only({hung_pid}, nullptr));
    const double hung_ms = ms_since(t0);
    // Sent after the time is taken. The process has to run again before it can act on an ordinary
    // request to end, such as SIGTERM.
    hung->kill(SIGCONT);
    std::printf("inspection of a stopped application (kill -STOP): %.0f ms\n", hung_ms);
    return 0;
}
