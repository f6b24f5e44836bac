#include "atspi/inspection.h"

#include <set>

#include <unistd.h>

#include "atspi/tree_walk.h"
#include "detect/known_apps.h"
#include "detect/unicode_text.h"
#include "detect/window_scoping.h"

namespace atspi {

namespace {

// Two names are one application's when they share a short name; a name without one matches
// nothing this way.
bool same_short_name(std::string_view a, std::string_view b) {
    const auto ka = detect::app_display_name(a);
    return ka && ka == detect::app_display_name(b);
}

detect::WindowSnapshot snapshot_window(Bus& bus, const ObjectRef& window, std::vector<std::string>& notes) {
    detect::WindowSnapshot snapshot;
    auto title = finish_text_property(bus, start_name(bus, window));
    if (title && !title->empty()) snapshot.title = std::move(title);
    auto walk = walk_tree(bus, window);
    snapshot.nodes = std::move(walk.nodes);
    snapshot.complete = !walk.incomplete;
    if (walk.incomplete) notes.push_back(detect::notes::snapshot_incomplete());
    return snapshot;
}

detect::MeetingWindow inspect_process(Bus* bus, const detect::MeetingAppProcess& process, std::uint32_t own_pid,
                                      InspectionStats* stats) {
    std::vector<std::string> notes;
    if (!bus) {
        notes.emplace_back(detect::notes::bus_unavailable);
        return detect::build_meeting_window(process.app_id, process.process_name, process.pid, false, std::nullopt, {},
                                            detect::derive_platform, std::move(notes));
    }
    auto app = find_meeting_application(*bus, process, own_pid);
    if (!app) {
        notes.emplace_back(detect::notes::app_not_matched);
        return detect::build_meeting_window(process.app_id, process.process_name, process.pid, true, std::nullopt, {},
                                            detect::derive_platform, std::move(notes));
    }
    std::vector<detect::WindowSnapshot> snapshots;
    const auto cut_before = bus->cut_calls();
    const auto windows = list_app_windows(*bus, *app);
    if (bus->cut_calls() != cut_before) {
        // Cut by a time-out while its windows were listed: some may be missing, which is an
        // incomplete look at the application, not a finding.
        snapshots.push_back(detect::WindowSnapshot{{}, std::nullopt, false});
        notes.push_back(detect::notes::snapshot_incomplete());
    }
    for (const auto& window : windows) {
        snapshots.push_back(snapshot_window(*bus, window, notes));
        if (stats) stats->nodes += snapshots.back().nodes.size();
    }
    auto scoped = detect::scope_meeting_window(process.app_id, std::move(snapshots), notes);
    return detect::build_meeting_window(process.app_id, process.process_name, process.pid, true,
                                        std::move(scoped.title), std::move(scoped.nodes), scoped.platform_hint,
                                        std::move(notes));
}

} // namespace

std::optional<ObjectRef> find_meeting_application(Bus& bus, const detect::MeetingAppProcess& process,
                                                  std::uint32_t own_pid) {
    const auto root = accessible_proxy(registry_name, registry_root_path);
    if (!root) return std::nullopt;
    auto children = finish_children(bus, start_children(bus, *root));
    if (!children) return std::nullopt;
    std::vector<ObjectRef> candidates;
    for (const auto& [bus_name, object_path] : *children) {
        auto child = accessible_proxy(bus_name, object_path);
        if (!child) continue;
        const auto pid = atspi_app_process_id(bus, child->bus_name);
        if (pid && *pid == own_pid) continue;
        if (pid && *pid == process.pid) return child;
        const auto name = finish_text_property(bus, start_name(bus, *child)).value_or(std::string());
        if (same_short_name(name, process.process_name) || detect::ascii_iequal(name, process.process_name))
            candidates.push_back(std::move(*child));
    }
    if (candidates.size() == 1) return std::move(candidates.front());
    return std::nullopt;
}

std::vector<ObjectRef> list_app_windows(Bus& bus, const ObjectRef& app) {
    std::vector<ObjectRef> windows;
    auto children = finish_children(bus, start_children(bus, app));
    if (!children) return windows;
    for (const auto& [bus_name, object_path] : *children) {
        auto child = accessible_proxy(bus_name, object_path);
        if (!child) continue;
        const auto role =
            read_u32(bus.await(bus.call(child->bus_name, child->object_path, accessible_interface, "GetRole", "u")));
        if (role == 16u || role == 23u || role == 69u) windows.push_back(std::move(*child));
    }
    return windows;
}

std::vector<detect::MeetingWindow> inspect_meeting(const InspectionOptions& options) {
    const auto deadline = qrt::steady().now() + options.deadline;
    const std::uint32_t own_pid = options.own_pid ? options.own_pid : static_cast<std::uint32_t>(getpid());
    auto bus = Bus::open(options.session_address, deadline);
    if (bus) bus->stop_on(options.stop);
    std::vector<detect::MeetingAppProcess> processes;
    if (options.list_processes) {
        processes = options.list_processes();
    } else {
        std::set<std::uint32_t> seen;
        processes = detect::list_meeting_app_processes(detect::read_process_table(), seen, own_pid);
    }
    std::vector<detect::MeetingWindow> rows;
    rows.reserve(processes.size());
    for (const auto& process : processes) rows.push_back(inspect_process(bus.get(), process, own_pid, options.stats));
    if (options.stats && bus) options.stats->calls_sent = bus->calls_sent();
    return rows;
}

} // namespace atspi
