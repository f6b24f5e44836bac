// The GTK fixture program run under a name of its own choosing, and how a test finds it on the
// accessibility bus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi/bus.h"
#include "atspi/proxies.h"
#include "testing/rig.h"

namespace atspi_test {

class Fixture {
public:
    // Starts the fixture through a link called `name` with the words that describe its windows.
    Fixture(const std::string& name, const std::vector<std::string>& words);
    pid_t pid() const { return m_child->pid(); }
    testkit::Child& child() { return *m_child; }
    // The last geometry block it printed: widget number -> x, y, w, h.
    std::vector<std::vector<int>> geometry() const;

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::Child> m_child;
};

// Why the rig cannot run these tests, or nothing.
std::optional<std::string> missing_accessibility();

std::unique_ptr<atspi::Bus> open_bus(std::chrono::seconds deadline = std::chrono::seconds(60));

// The registry child of process `pid`.
std::optional<atspi::ObjectRef> find_app(atspi::Bus& bus, pid_t pid);
// The children of `app` (its windows, for a GTK program).
std::vector<atspi::ObjectRef> children_of(atspi::Bus& bus, const atspi::ObjectRef& app);
// Waits until process `pid` shows `windows` windows on the bus; they, in order.
std::vector<atspi::ObjectRef> wait_for_windows(atspi::Bus& bus, pid_t pid, std::size_t windows);

} // namespace atspi_test
