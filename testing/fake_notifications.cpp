#include "testing/fake_notifications.h"

#include <cstdlib>
#include <future>

#include <gio/gio.h>

namespace testkit {
namespace {

constexpr const char* introspection_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

} // namespace

struct FakeNotifications::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<NotifyCall> calls;
    std::optional<std::string> fail_name;
    std::uint32_t next_id = 1;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void run(std::promise<std::string>& started);
    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
};

void FakeNotifications::Impl::on_call(const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
    std::string name = method;
    if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "testkit", "1", "1.2"));
        return;
    }
    if (name == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    NotifyCall call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, FALSE);
        call.hints[key] = text;
        g_free(text);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);

    std::optional<std::string> fail;
    {
        std::lock_guard lock(mutex);
        fail = fail_name;
        if (!fail) {
            call.id = next_id++;
            calls.push_back(call);
        }
    }
    if (fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, fail->c_str(), "refused by the test");
        return;
    }
    cv.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
}

void FakeNotifications::Impl::run(std::promise<std::string>& started) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    GDBusNodeInfo* info = nullptr;
    auto fail = [&](std::string why) {
        if (error) {
            why += ": ";
            why += error->message;
            g_clear_error(&error);
        }
        started.set_value(why);
    };

    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        fail("no session bus");
    } else if (!(connection = g_dbus_connection_new_for_address_sync(
                     address,
                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                     nullptr, nullptr, &error))) {
        fail("cannot connect to the session bus");
    } else {
        info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<Impl*>(self)->on_call(method, parameters, invocation);
            },
            nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                         info->interfaces[0], &vtable, this, nullptr, &error);
        GVariant* reply = nullptr;
        if (registration == 0) {
            fail("cannot export the notification object");
        } else if (!(reply = g_dbus_connection_call_sync(
                         connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error))) {
            fail("RequestName failed");
        } else {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
            if (answer != 1) {
                fail("org.freedesktop.Notifications already has an owner on this bus");
            } else {
                started.set_value({});
                g_main_loop_run(loop);
            }
        }
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
}

FakeNotifications::FakeNotifications() : m_impl(std::make_unique<Impl>()) {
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
        throw std::runtime_error("fake notification server: " + why);
    }
}

FakeNotifications::~FakeNotifications() {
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

std::vector<NotifyCall> FakeNotifications::calls() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

bool FakeNotifications::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->calls.size() >= count; });
}

void FakeNotifications::fail_with(std::optional<std::string> error_name) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->fail_name = std::move(error_name);
}

} // namespace testkit
