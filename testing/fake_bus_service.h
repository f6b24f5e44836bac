// The common part of the stand-in D-Bus services of the tests: owns a well-known name on a
// session bus over a private connection and exports one object whose method calls go to
// `on_call` (and property reads to `on_get`), on a thread of its own with its own GLib main
// context. The constructor returns once the name is owned (or throws std::runtime_error with
// the reason); the destructor releases the name and joins the thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace testkit {

// A private message-bus connection to `address` (empty: DBUS_SESSION_BUS_ADDRESS), or null
// with the reason in `why`.
GDBusConnection* connect_bus(const std::string& address, std::string& why);

class FakeBusService {
public:
    // Runs on the service's thread; it must answer the invocation (its sender is there too).
    using OnCall = std::function<void(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation)>;
    // Runs on the service's thread: the property's value, or null for an unknown one.
    using OnGet = std::function<GVariant*(const gchar* property)>;

    struct Options {
        std::string address; // empty: DBUS_SESSION_BUS_ADDRESS
        OnGet on_get;        // none: the object has no readable properties
    };

    FakeBusService(std::string what, std::string bus_name, std::string object_path, std::string introspection_xml,
                   OnCall on_call, Options options = {});
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testkit
