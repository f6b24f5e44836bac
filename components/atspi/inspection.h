// The meeting inspection: for each running process of a catalogued meeting application or
// browser, its application on the accessibility bus, a bounded snapshot of each of its
// windows, and one MeetingWindow row. Runs on the thread that calls it, which must not be the
// GTK main thread (the program calls it only through the InspectionWorker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "atspi/bus.h"
#include "atspi/proxies.h"
#include "detect/meeting_processes.h"
#include "detect/meeting_window.h"

namespace atspi {

// What an inspection cost, for measurements.
struct InspectionStats {
    std::size_t calls_sent = 0;
    std::size_t nodes = 0;
};

struct InspectionOptions {
    // The session bus that names the accessibility bus; the environment's when absent.
    std::optional<std::string> session_address;
    // Past this, from the start, no call is sent.
    std::chrono::milliseconds deadline{30000};
    // The processes to inspect; the running ones (read from /proc) when empty.
    std::function<std::vector<detect::MeetingAppProcess>()> list_processes;
    // This program's own process, never inspected.
    std::uint32_t own_pid = 0; // 0: this process
    InspectionStats* stats = nullptr;
    // Set: no further call is sent, as past the deadline (the program is quitting).
    qrt::CancelToken stop;
};

std::vector<detect::MeetingWindow> inspect_meeting(const InspectionOptions& options);

// The registry child that belongs to `process`, by process id, else by a single name match.
std::optional<ObjectRef> find_meeting_application(Bus& bus, const detect::MeetingAppProcess& process,
                                                  std::uint32_t own_pid);
// The children of `app` whose role is dialog, frame or window.
std::vector<ObjectRef> list_app_windows(Bus& bus, const ObjectRef& app);

} // namespace atspi
