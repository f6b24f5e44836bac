// The common part of the stand-in D-Bus services of the tests: owns a well-known name on the
// session bus (DBUS_SESSION_BUS_ADDRESS) over a private connection and exports one object whose
// method calls go to `on_call`, on a thread of its own with its own GLib main context. The
// constructor returns once the name is owned (or throws std::runtime_error with the reason);
// the destructor releases the name and joins the thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace testkit {

class FakeBusService {
public:
    // Runs on the service's thread; it must answer the invocation.
    using OnCall = std::function<void(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation)>;

    FakeBusService(std::string what, std::string bus_name, std::string object_path, std::string introspection_xml,
                   OnCall on_call);
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testkit
