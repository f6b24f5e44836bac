/*
 * Puts one object with a well-known name on a session bus and passes its method calls and property
 * reads to callbacks. The constructor fills Impl, starts the thread and blocks until Impl::start
 * has reported success or a failure text. From then on the connection belongs to that thread,
 * which sits in the main loop and runs the callbacks one at a time. The destructor makes the loop
 * quit, and the thread itself takes the service down before it is joined.
 */
#include "testing/fake_bus_service.h"

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace testkit {

GDBusConnection* connect_bus(const std::string& address, std::string& why) {
    std::string where = address;
    // The variable is read at each call, so a test can point it at another bus before it
    // constructs a service.
    if (where.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        where = env ? env : "";
    }
    if (where.empty()) {
        why = "no session bus";
        return nullptr;
    }
    GError* error = nullptr;
    // This blocks until the connection is authenticated. It is separate from GDBus's shared
    // connection, which lets Impl::stop close it without harm to other users in the process.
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

namespace {

// Takes `name` without queueing for it; the failure text, or empty when the name is ours.
std::string request_name(GDBusConnection* connection, const std::string& name) {
    GError* error = nullptr;
    // The call waits at most 5000 ms, so a bus that does not answer becomes a failure text instead
    // of a hang.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (!reply) {
        std::string why = std::string("RequestName failed: ") + error->message;
        g_error_free(error);
        return why;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Answer 1 is the bus's code for having become the owner; a name held elsewhere gives 3,
    // because the request does not queue.
    return answer == 1 ? std::string() : name + " already has an owner on this bus";
}

} // namespace

// The texts, callbacks and options are set before the thread starts and not changed afterwards, so
// they need no lock.
struct FakeBusService::Impl {
    std::string what, bus_name, object_path, xml;
    OnCall on_call;
    Options options;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Owned by the service's thread.
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;

    // Each step returns its failure text at once and leaves the parts already made in the fields,
    // where `stop` finds them.
    std::string start() {
        std::string why;
        connection = connect_bus(options.address, why);
        if (!connection) return why;
        GError* error = nullptr;
        info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
        if (!info) {
            why = std::string("bad introspection: ") + error->message;
            g_error_free(error);
            return why;
        }
        // GDBus wants plain C functions, so the lambdas capture nothing and get the Impl through
        // the user data given at registration. The null entry means that no property can be set.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation,
               gpointer self) { static_cast<Impl*>(self)->on_call(method, parameters, invocation); },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
               gpointer self) -> GVariant* {
                auto* impl = static_cast<Impl*>(self);
                GVariant* value = impl->options.on_get ? impl->options.on_get(property) : nullptr;
                // GDBus requires an error to be set whenever a property read returns null.
                if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
                return value;
            },
            nullptr,
            {}};
        // Only the first interface of the XML is exported, so the XML must describe at least one.
        registration = g_dbus_connection_register_object(connection, object_path.c_str(), info->interfaces[0],
                                                         &vtable, this, nullptr, &error);
        if (!registration) {
            why = "cannot export the " + what + " object: " + error->message;
            g_error_free(error);
            return why;
        }
        // The name comes last: a client that sees it on the bus finds the object already exported.
        return request_name(connection, bus_name);
    }

    // Also runs after a failed `start`, so parts that are still null or zero are skipped. The
    // object goes before the connection it is registered on.
    void stop() {
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info) g_dbus_node_info_unref(info);
    }

    void run(std::promise<std::string>& started) {
        // Must precede `start`: the object's calls arrive in the context that is the thread's
        // default when it is registered.
        g_main_context_push_thread_default(context);
        std::string why = start();
        bool ok = why.empty();
        // Wakes the constructor. The text is moved away here, which is why `ok` is taken
        // beforehand.
        started.set_value(std::move(why));
        if (ok) g_main_loop_run(loop);
        stop();
        g_main_context_pop_thread_default(context);
    }
};

FakeBusService::FakeBusService(std::string what, std::string bus_name, std::string object_path,
                               std::string introspection_xml, OnCall on_call, Options options)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->what = std::move(what);
    m_impl->bus_name = std::move(bus_name);
    m_impl->object_path = std::move(object_path);
    m_impl->xml = std::move(introspection_xml);
    m_impl->on_call = std::move(on_call);
    m_impl->options = std::move(options);
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    std::promise<std::string> started;
    auto result = started.get_future();
    // Started only once every field is filled, since the thread reads them straight away.
    // `started` lives in this constructor's frame and is used by the thread for the one result.
    m_impl->thread = std::thread([this, &started] { m_impl->run(started); });
    std::string why = result.get();
    if (!why.empty()) {
        // No destructor runs for an object whose constructor throws, so the thread is joined and
        // the loop and context are released here. By then `stop` has run on the thread.
        m_impl->thread.join();
        g_main_loop_unref(m_impl->loop);
        g_main_context_unref(m_impl->context);
        throw std::runtime_error("fake " + m_impl->what + ": " + why);
    }
}

FakeBusService::~FakeBusService() {
    // Queued for the service's thread: if that thread has reported success but not yet entered the
    // loop, the quit waits there and still takes effect.
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    // After the join no callback runs any more, so whatever the callbacks refer to must live until
    // here. A callback that blocks holds up the destructor.
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

} // namespace testkit
