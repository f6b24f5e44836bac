// A meeting application whose accessible objects answer slowly. Run it through a link named
// like the application it poses as ("zoom"). It exports one window over a chain of `depth`
// objects (first argument, default 20), each answering every call after `delay` ms (second
// argument, default 1900: under the bus's two-second call limit, so it is never given up as
// hung), registers with the accessibility registry and prints "ready"; it prints "asked" once
// someone reads its children. Runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_accessible.h"
#include "testing/fake_bus_service.h"

using atspi_test::FakeNode;

namespace {

constexpr const char* root_path = "/org/a11y/atspi/accessible/root";

bool embed(const std::string& address, const std::string& bus_name) {
    std::string why;
    // Kept open for the process's life: the registry drops an application whose name goes.
    GDBusConnection* connection = testkit::connect_bus(address, why);
    if (!connection) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.a11y.atspi.Registry", root_path, "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", bus_name.c_str(), root_path), G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "embed: %s\n", error->message);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::atoi(argv[1]) : 20;
    const int delay = argc > 2 ? std::atoi(argv[2]) : 1900;
    const auto address = atspi_test::accessibility_address();
    if (!address) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    std::map<std::string, FakeNode> nodes;
    FakeNode root;
    root.role = 75; // application
    root.name = "zoom";
    root.delay_ms = delay;
    root.children = {{"", "/slow/0"}};
    nodes[root_path] = root;
    for (int i = 0; i < depth; ++i) {
        FakeNode node;
        node.role = i == 0 ? 23 : 39; // a frame, then panels
        node.name = i == 0 ? "Zoom Meeting" : "";
        node.delay_ms = delay;
        if (i + 1 < depth) node.children = {{"", "/slow/" + std::to_string(i + 1)}};
        nodes["/slow/" + std::to_string(i)] = node;
    }
    atspi_test::FakeAccessible app(*address, nodes);
    if (!embed(*address, app.bus_name())) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (bool asked = false;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (!asked && app.calls(root_path, "GetChildren") > 0) {
            asked = true;
            std::printf("asked\n");
            std::fflush(stdout);
        }
    }
}
