#include "testing/fake_bus_service.h"

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace testkit {

struct FakeBusService::Impl {
    std::string what, bus_name, object_path, xml;
    OnCall on_call;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void run(std::promise<std::string>& started) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = nullptr;
        GDBusNodeInfo* info = nullptr;
        guint registration = 0;
        std::string why;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || !*address) why = "no session bus";
        if (why.empty())
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        if (why.empty() && !connection) why = "cannot connect to the session bus";
        if (why.empty()) {
            info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation,
                   gpointer self) { static_cast<Impl*>(self)->on_call(method, parameters, invocation); },
                nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection, object_path.c_str(), info->interfaces[0],
                                                             &vtable, this, nullptr, &error);
            if (!registration) why = "cannot export the " + what + " object";
        }
        if (why.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", bus_name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
                if (answer != 1) why = bus_name + " already has an owner on this bus";
            } else {
                why = "RequestName failed";
            }
        }
        if (!why.empty() && error) why += std::string(": ") + error->message;
        g_clear_error(&error);
        started.set_value(why);
        if (why.empty()) g_main_loop_run(loop);
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
    }
};

FakeBusService::FakeBusService(std::string what, std::string bus_name, std::string object_path,
                               std::string introspection_xml, OnCall on_call)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->what = std::move(what);
    m_impl->bus_name = std::move(bus_name);
    m_impl->object_path = std::move(object_path);
    m_impl->xml = std::move(introspection_xml);
    m_impl->on_call = std::move(on_call);
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    std::promise<std::string> started;
    auto result = started.get_future();
    m_impl->thread = std::thread([this, &started] { m_impl->run(started); });
    std::string why = result.get();
    if (!why.empty()) {
        m_impl->thread.join();
        g_main_loop_unref(m_impl->loop);
        g_main_context_unref(m_impl->context);
        throw std::runtime_error("fake " + m_impl->what + ": " + why);
    }
}

FakeBusService::~FakeBusService() {
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

} // namespace testkit
