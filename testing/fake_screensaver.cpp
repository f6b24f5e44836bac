#include "testing/fake_screensaver.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

namespace testkit {
namespace {

constexpr const char* introspection_xml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

} // namespace

struct FakeScreenSaver::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<ScreenSaverCall> calls;
    std::uint32_t next_cookie = 1;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        ScreenSaverCall call;
        call.method = method;
        if (call.method == "Inhibit") {
            const gchar *app = nullptr, *reason = nullptr;
            g_variant_get(parameters, "(&s&s)", &app, &reason);
            call.application = app;
            call.reason = reason;
        } else {
            g_variant_get(parameters, "(u)", &call.cookie);
        }
        {
            std::lock_guard lock(mutex);
            if (call.method == "Inhibit") call.cookie = next_cookie++;
            calls.push_back(call);
        }
        cv.notify_all();
        g_dbus_method_invocation_return_value(invocation,
                                              call.method == "Inhibit" ? g_variant_new("(u)", call.cookie) : nullptr);
    }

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
            info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation,
                   gpointer self) { static_cast<Impl*>(self)->on_call(method, parameters, invocation); },
                nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver",
                                                             info->interfaces[0], &vtable, this, nullptr, &error);
            if (!registration) why = "cannot export the screen saver object";
        }
        if (why.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            if (answer != 1) why = "org.freedesktop.ScreenSaver cannot be owned on this bus";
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

FakeScreenSaver::FakeScreenSaver() : m_impl(std::make_unique<Impl>()) {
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
        throw std::runtime_error("fake screen saver: " + why);
    }
}

FakeScreenSaver::~FakeScreenSaver() {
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

std::vector<ScreenSaverCall> FakeScreenSaver::calls() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

bool FakeScreenSaver::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->calls.size() >= count; });
}

} // namespace testkit
