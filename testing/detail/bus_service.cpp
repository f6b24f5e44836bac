/*
 * Connects to a session bus, claims a name there and runs a service's main loop on its own thread.
 * ServiceThread knows nothing of D-Bus: its `setup` and `teardown` callbacks are where a service
 * would use the other functions. Both run on the service's thread, while the constructing thread
 * waits for the outcome of `setup`. Failures travel as text, with an empty string for success,
 * until the constructor turns them into an exception.
 */
#include "testing/detail/bus_service.h"

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace testkit::detail {

GDBusConnection* connect_bus(const std::string& address, std::string& why) {
    std::string where = address;
    if (where.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        where = env ? env : "";
    }
    if (where.empty()) {
        why = "no session bus";
        return nullptr;
    }
    GError* error = nullptr;
    // A connection made from an address is not the process-wide shared one, so closing it later
    // disturbs no other user. The message-bus flag makes GDBus send the Hello that a bus demands
    // before other calls.
    auto* connection = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        why = std::string("cannot connect to the session bus: ") + error->message;
        g_error_free(error);
    }
    return connection;
}

std::string request_name(GDBusConnection* connection, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!reply) {
        std::string why = std::string("RequestName failed: ") + error->message;
        g_error_free(error);
        return why;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // The bus answers 1 when the caller became the owner; with queueing off, a name held by
    // another connection gives 3.
    return answer == 1 ? std::string() : std::string(name) + " already has an owner on this bus";
}

void release_service(GDBusConnection* connection, guint registration, GDBusNodeInfo* info) {
    // The object is unregistered while its connection still exists. Closing the connection then
    // makes the bus drop the name.
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (info) g_dbus_node_info_unref(info);
}

ServiceThread::ServiceThread(const std::string& what, std::function<std::string()> setup,
                             std::function<void()> teardown) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    std::promise<std::string> started;
    auto result = started.get_future();
    m_thread = std::thread([this, &started, setup = std::move(setup), teardown = std::move(teardown)] {
        // GDBus delivers an object's calls to the context that was the thread's default at
        // registration, so this must come before `setup`.
        g_main_context_push_thread_default(m_context);
        std::string why = setup();
        bool ok = why.empty();
        // Releases the waiting constructor. After a failed setup the loop is skipped, but
        // `teardown` still clears up what was made.
        started.set_value(std::move(why));
        if (ok) g_main_loop_run(m_loop);
        teardown();
        g_main_context_pop_thread_default(m_context);
    });
    std::string why = result.get();
    if (!why.empty()) {
        // A throwing constructor gets no destructor call, so everything is undone here; destroying
        // a thread that was not joined would end the program.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        throw std::runtime_error(what + ": " + why);
    }
}

ServiceThread::~ServiceThread() {
    // The quit is queued in the context instead of called directly, since a quit made before the
    // loop runs would be lost. The destructor must run on another thread, as it joins this one.
    g_main_context_invoke(
        m_context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

} // namespace testkit::detail
