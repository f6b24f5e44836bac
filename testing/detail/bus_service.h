// What the test kit's stand-in bus services share: a private connection to a session bus,
// owning a well-known name there, and a GLib main loop on a thread of their own.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace testkit::detail {

// A private message-bus connection to `address` (empty: DBUS_SESSION_BUS_ADDRESS), or null
// with the reason in `why`.
GDBusConnection* connect_bus(const std::string& address, std::string& why);
// Takes `name` without queueing for it; the failure text, or empty when the name is ours.
std::string request_name(GDBusConnection* connection, const char* name);

// Undoes what a service set up (each part may be missing): the exported object, the
// connection, the interface description.
void release_service(GDBusConnection* connection, guint registration, GDBusNodeInfo* info);

// Runs a service on a thread of its own with a fresh main context as its thread default:
// `setup` there (the failure text, or empty), then the loop until the object dies, then
// `teardown` (also after a failed setup). The constructor waits for `setup` and throws
// std::runtime_error(what + ": " + failure) when it failed.
class ServiceThread {
public:
    ServiceThread(const std::string& what, std::function<std::string()> setup, std::function<void()> teardown);
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

private:
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

} // namespace testkit::detail
