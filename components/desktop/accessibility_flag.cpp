#include "desktop/accessibility_flag.h"

#include <gio/gio.h>

namespace desktop {

namespace {

// The launcher answers in milliseconds; starting it on demand takes a little longer.
constexpr int accessibility_call_timeout_ms = 5000;

// A connection of its own for each question: these calls are rare, and the bus is the one the
// environment names now (the process-wide shared connection keeps the first one it met).
struct Session {
    GDBusConnection* connection = nullptr;
    std::string error;
    Session() {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (address)
            connection = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &e);
        g_free(address);
        if (e) {
            error = e->message;
            g_error_free(e);
        }
    }
    ~Session() {
        if (!connection) return;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Auto-start allowed: on a session where nothing started the launcher yet, the call starts it.
GVariant* call(GDBusConnection* connection, const char* method, GVariant* args, const char* reply, std::string& error) {
    GError* e = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        connection, std::string(a11y_bus_name).c_str(), std::string(a11y_bus_path).c_str(),
        "org.freedesktop.DBus.Properties", method, args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
        accessibility_call_timeout_ms, nullptr, &e);
    if (e) {
        error = e->message;
        g_error_free(e);
    }
    return result;
}

} // namespace

AccessibilityFlag read_accessibility_flag() {
    Session session;
    if (!session.connection) return AccessibilityFlag::no_bus;
    std::string error;
    GVariant* all = call(session.connection, "GetAll",
                         g_variant_new("(s)", std::string(a11y_status_interface).c_str()), "(a{sv})", error);
    if (!all) return AccessibilityFlag::no_bus;
    GVariant* dict = g_variant_get_child_value(all, 0);
    gboolean enabled = FALSE, reader = FALSE;
    g_variant_lookup(dict, "IsEnabled", "b", &enabled);
    g_variant_lookup(dict, "ScreenReaderEnabled", "b", &reader);
    g_variant_unref(dict);
    g_variant_unref(all);
    return enabled || reader ? AccessibilityFlag::on : AccessibilityFlag::off;
}

std::optional<std::string> enable_accessibility() {
    Session session;
    if (!session.connection) return session.error;
    std::string error;
    GVariant* done = call(session.connection, "Set",
                          g_variant_new("(ssv)", std::string(a11y_status_interface).c_str(), "IsEnabled",
                                        g_variant_new_boolean(TRUE)),
                          "()", error);
    if (!done) return error;
    g_variant_unref(done);
    return std::nullopt;
}

} // namespace desktop
