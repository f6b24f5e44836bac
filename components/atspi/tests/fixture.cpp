/*
 * Starts the fixture program through a link in a temporary directory and finds the same process
 * again from the accessibility bus. The child's process id ties the two sides together: find_app
 * compares it with the process behind each child of the registry root, and wait_for_windows polls
 * that until enough windows are listed. The geometry reader needs no bus and works from the
 * child's printed output alone.
 */
#include "fixture.h"

#include <filesystem>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace atspi_test {

Fixture::Fixture(const std::string& name, const std::vector<std::string>& words) {
    const auto link = m_dir / name;
    std::filesystem::create_symlink(QUELTO_ATSPI_FIXTURE, link);
    std::vector<std::string> argv = {link.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    m_child = testkit::Child::spawn(argv);
}

std::vector<std::vector<int>> Fixture::geometry() const {
    const auto out = m_child->out();
    const auto end = out.rfind("geom-end");
    if (end == std::string::npos) return {};
    // The block read lies between the last two end markers, or runs from the start when there is
    // only one, so a block still being printed is left out. With two whole blocks, begin is the
    // first marker, and adding 8 steps over its eight letters.
    const auto begin = out.rfind("geom-end", end == 0 ? 0 : end - 1);
    std::istringstream block(out.substr(begin == std::string::npos ? 0 : begin + 8, end - (begin == std::string::npos ? 0 : begin + 8)));
    std::vector<std::vector<int>> geometry;
    std::string word;
    while (block >> word) {
        if (word != "geom") continue;
        std::size_t index = 0;
        std::vector<int> box(4);
        block >> index >> box[0] >> box[1] >> box[2] >> box[3];
        // Widgets may come in any order. Numbers 0 and 2 alone give three entries, with an empty
        // vector at 1.
        if (geometry.size() <= index) geometry.resize(index + 1);
        geometry[index] = box;
    }
    return geometry;
}

std::optional<std::string> missing_accessibility() {
    if (auto why = testkit::missing_display()) return why;
    if (auto why = testkit::missing_session_bus()) return why;
    auto bus = atspi::Bus::open(std::nullopt, qrt::steady().now() + std::chrono::seconds(10));
    if (!bus) return "no accessibility bus behind the session bus";
    return std::nullopt;
}

std::unique_ptr<atspi::Bus> open_bus(std::chrono::seconds deadline) {
    return atspi::Bus::open(std::nullopt, qrt::steady().now() + deadline);
}

std::vector<atspi::ObjectRef> children_of(atspi::Bus& bus, const atspi::ObjectRef& app) {
    std::vector<atspi::ObjectRef> children;
    auto refs = atspi::finish_children(bus, atspi::start_children(bus, app));
    // A failed request gives the same empty list as an object without children.
    if (!refs) return children;
    for (const auto& [name, path] : *refs)
        if (auto ref = atspi::accessible_proxy(name, path)) children.push_back(*ref);
    return children;
}

std::optional<atspi::ObjectRef> find_app(atspi::Bus& bus, pid_t pid) {
    const atspi::ObjectRef root{atspi::registry_name, atspi::registry_root_path};
    // A process id that cannot be had is an empty optional, which equals no pid, so that
    // application is passed over.
    for (const auto& app : children_of(bus, root))
        if (atspi::atspi_app_process_id(bus, app.bus_name) == static_cast<std::uint32_t>(pid)) return app;
    return std::nullopt;
}

std::vector<atspi::ObjectRef> wait_for_windows(atspi::Bus& bus, pid_t pid, std::size_t windows) {
    std::vector<atspi::ObjectRef> found;
    bool registered = false;
    const bool shown = testkit::wait_until(
        [&] {
            auto app = find_app(bus, pid);
            registered = app.has_value();
            if (!app) return false;
            found = children_of(bus, *app);
            return found.size() >= windows;
        },
        // Generous: a window of thousands of labels registers slowly on a loaded machine.
        std::chrono::seconds(90));
    if (!shown) {
        // What the registry saw, for a failure that only a loaded machine shows.
        const atspi::ObjectRef root{atspi::registry_name, atspi::registry_root_path};
        std::ostringstream seen;
        for (const auto& app : children_of(bus, root)) {
            const auto app_pid = atspi::atspi_app_process_id(bus, app.bus_name);
            seen << ' ' << app.bus_name << '=' << (app_pid ? std::to_string(*app_pid) : "?");
        }
        std::cerr << "process " << pid << (registered ? " registered with " : " never registered, ")
                  << found.size() << " windows; the registry's applications:" << seen.str() << '\n';
    }
    // After a timeout these are the windows last seen, perhaps fewer than asked for, so the caller
    // has to check the count.
    return found;
}

} // namespace atspi_test
