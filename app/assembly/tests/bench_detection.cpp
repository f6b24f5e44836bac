// Meeting detection in the real program on the rig's sound server and accessibility bus:
// from a recorder's stream start to the program's "detected" line and to its start card
// (minus the decision's one-second wait), median of 10 starts, beside the median of 10
// accessibility inspections made from here on the same bus; then the CPU time the detection
// threads take over 60 s without stream changes. Needs the rig (display, buses, PulseAudio).
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "atspi/meeting_inspection.h"
#include "testing/http_server.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/a11y_tree.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    // Takes the upper middle for an even count: ten values give index 5, the sixth smallest. No
    // values give 0.
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Adds up the matches in every file of the folder. A folder that can't be opened counts as 0, so
// this can be polled before the program has written a log. Callers compare two counts, since lines
// of earlier rounds stay in the logs.
std::size_t count_in_logs(const fs::path& dir, const std::string& text) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto all = testkit::read_file(e.path());
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    }
    return n;
}

// Clock ticks of user and system time of each thread of `pid` by name.
std::map<std::string, long> thread_ticks(pid_t pid) {
    std::map<std::string, long> ticks;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // A thread name may itself hold spaces or parentheses, so it runs from the first opening
        // one to the last closing one.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // The text after the name starts at field 3 of the stat line, hence the count from 3;
        // fields 14 and 15 are user and system time.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        // Threads that share a name are added into one entry.
        ticks[name] += utime + stime;
    }
    return ticks;
}

} // namespace

int main() {
    testkit::init_accessibility();
    testkit::TempDir dir;
    testkit::HttpServer server;
    server.serve("/*", "<!doctype html><title>bench</title>");
    nlohmann::json custom = nlohmann::json::array();
    // Each round gets an app of its own, so a start card left from an earlier round can't pass for
    // the current one.
    for (int i = 0; i < rounds; ++i)
        custom.push_back({{"id", "zoombench" + std::to_string(i)}, {"name", "Zoom Bench " + std::to_string(i)}});
    // The delay of one second set here is what the rounds later subtract from the card time;
    // change both together.
    nlohmann::json settings = {{"custom_apps", custom}, {"detect_delay_secs", 1}, {"lang", "en"}};
    const auto settings_file = testkit::program_settings_file(dir.path());
    fs::create_directories(settings_file.parent_path());
    // Written before the program is spawned, so that the settings are there when it starts.
    testkit::write_file(settings_file, settings.dump(2));
    auto env = testkit::program_folders(dir.path());
    env.merge(testkit::EnvChanges{{"QUELTO_URL", server.url("/")},
                                  {"NO_AT_BRIDGE", std::nullopt},
                                  {"AT_SPI_BUS_ADDRESS", testkit::accessibility_bus_address()},
                                  {"GDK_BACKEND", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}});
    auto program = testkit::Child::spawn({QUELTO_DESKTOP_EXE}, env);
    const auto logs = dir / "state/quelto";
    // The program's first request to the local server is taken as the sign that it is up.
    if (!testkit::wait_until([&] { return !server.requests().empty(); }, 60s)) {
        std::fprintf(stderr, "the program did not start\n%s", program->err().c_str());
        return 1;
    }

    std::vector<double> to_detected, to_card;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "zoombench" + std::to_string(i), name = "Zoom Bench " + std::to_string(i);
        // Counted before the recorder starts; the round's own line is then the one that raises the
        // count.
        const auto seen = count_in_logs(logs, "MicStarted");
        const auto t0 = Clock::now();
        auto recorder = testkit::Child::spawn({"parecord", "-d", "mic", "--property=application.process.binary=" + id,
                                               "--property=application.name=" + name, "/dev/null"});
        bool detected = testkit::wait_until([&] { return count_in_logs(logs, "MicStarted") > seen; }, 30s);
        const auto t_detected = Clock::now();
        bool card = testkit::wait_until(
            [&] {
                // The tree is built again on each poll, as the card appears only after the wait
                // began.
                testkit::A11yTree tree({program->pid(), "Quelto"});
                return tree.find(ATSPI_ROLE_LABEL, name + " meeting started") != nullptr;
            },
            30s);
        const auto t_card = Clock::now();
        if (!detected || !card) {
            std::fprintf(stderr, "round %d: no %s\n", i, detected ? "card" : "detection");
            return 1;
        }
        to_detected.push_back(ms(t_detected - t0));
        // With a card seen 1,180 ms after the stream start, 180 ms is recorded.
        to_card.push_back(ms(t_card - t0) - 1000.0);
        // Counted before the kill: a stop logged before the count would never exceed it, and the
        // wait would run its full 30 s. That wait keeps the next round from starting while this
        // stream is still being taken down.
        const auto stops = count_in_logs(logs, "MicStopped");
        recorder->kill(SIGTERM);
        recorder->wait(10s);
        testkit::wait_until([&] { return count_in_logs(logs, "MicStopped") > stops; }, 30s);
    }

    std::vector<double> inspections;
    atspi::InspectionWorker worker([] { return false; }); // asked from its own thread below
    // The join ends the thread before the results are read, so the vector needs no lock.
    std::thread([&] { // never from the main thread
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            (void)worker.request();
            inspections.push_back(ms(Clock::now() - t0));
        }
    }).join();

    std::printf("stream start to \"detected\" (ms, median of %d): %.1f\n", rounds, median(to_detected));
    std::printf("stream start to start card minus the 1 s wait (ms, median of %d): %.1f\n", rounds, median(to_card));
    std::printf("one accessibility inspection from here (ms, median of %d): %.1f\n", rounds, median(inspections));

    const auto before = thread_ticks(program->pid());
    std::this_thread::sleep_for(60s); // the idle period being measured
    const auto after = thread_ticks(program->pid());
    // At 100 ticks a second, one tick is 10 ms, which is also the finest step the CPU figures can
    // show.
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // Linux keeps 15 characters of a thread name, so the names must be given here as cut:
    // "pulseaudio-mic-" is exactly 15 long.
    for (const char* name : {"quelto-detect", "pulseaudio-mic-", "meeting-atspi"}) {
        // A name missing from a snapshot counts as 0 ticks, so a thread that started during the
        // idle period is charged from its start.
        auto b = before.count(name) ? before.at(name) : 0, a = after.count(name) ? after.at(name) : 0;
        std::printf("CPU time of %s over 60 s without stream changes (ms): %.0f\n", name, (a - b) * tick_ms);
    }
    // Lists every thread name whose ticks changed, the three above included, to show where other
    // idle time goes.
    for (const auto& [name, ticks] : after) {
        auto b = before.count(name) ? before.at(name) : 0;
        if (ticks != b) std::printf("  (thread %s: %.0f ms)\n", name.c_str(), (ticks - b) * tick_ms);
    }
    program->kill(SIGTERM);
    program->wait(30s);
    return 0;
}
