/*
 * Sends desktop notifications over the session D-Bus and hands each outcome to an optional
 * callback. Connecting blocks until the bus answers or fails, and the object then holds the
 * connection with the name and icon used in every call. Sending does not wait for the server: the
 * reply arrives later through the GLib main context that was the thread's default when the call
 * was made, so that context must be running.
 */
#include "desktop/notifications.h"

#include "log/log.h"

#include <gio/gio.h>

namespace desktop {
namespace {

// Servers that hang must not leave calls pending forever.
constexpr int notify_call_timeout_ms = 10'000;

// Runs inside a GDBus callback: nothing may unwind into GLib.
void deliver(const Notifier::Done& done, Result<std::uint32_t> result) {
    try {
        done(std::move(result));
    } catch (const std::exception& e) {
        qlog::error(notification_log_target, "notification callback failed", {{"error", e.what()}});
    } catch (...) {
        qlog::error(notification_log_target, "notification callback failed");
    }
}

} // namespace

struct Notifier::Impl {
    GDBusConnection* connection = nullptr;
    std::string app_name;
    std::string app_icon;

    ~Impl() {
        // Drops only this object's reference to the shared bus connection. A call in flight holds
        // its own, and its reply handler never touches this struct.
        if (connection) g_object_unref(connection);
    }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Notifier::~Notifier() = default;

Result<std::unique_ptr<Notifier>> Notifier::connect(std::string app_name, std::string app_icon) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        std::string text = std::string("no session bus: ") + error->message;
        g_error_free(error);
        return qrt::unexpected(std::move(text));
    }
    auto impl = std::make_unique<Impl>();
    impl->connection = connection;
    impl->app_name = std::move(app_name);
    impl->app_icon = std::move(app_icon);
    return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

void Notifier::notify(std::string_view summary, std::string_view body, Done done) {
    std::string summary_text(summary);
    std::string body_text(body);
    // D-Bus strings must be valid UTF-8; GVariant would refuse the whole call otherwise.
    for (std::string* text : {&summary_text, &body_text}) {
        if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
            gchar* fixed = g_utf8_make_valid(text->data(), static_cast<gssize>(text->size()));
            *text = fixed;
            g_free(fixed);
        }
    }
    // In signature order: 0 replaces no earlier notification, the two nulls become an empty action
    // list and an empty hint map, and -1 leaves the expiry time to the server.
    GVariant* args = g_variant_new("(susssasa{sv}i)", m_impl->app_name.c_str(), 0u, m_impl->app_icon.c_str(),
                                   summary_text.c_str(), body_text.c_str(), nullptr, nullptr, -1);
    // The callback has to outlive this method, so it moves to the heap; the reply handler takes it
    // into a unique_ptr, which frees it on success and failure alike.
    auto* pending = new Done(std::move(done));
    g_dbus_connection_call(
        m_impl->connection, notifications_bus_name.data(), notifications_object_path.data(),
        notifications_interface.data(), "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        notify_call_timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply) {
                // The remote error name is noise for the reader; the message says what went wrong.
                g_dbus_error_strip_remote_error(error);
                std::string text = error->message;
                g_error_free(error);
                // Without a callback, a failure such as the timeout is still logged, while a
                // success passes silently.
                if (*done)
                    deliver(*done, qrt::unexpected(std::move(text)));
                else
                    qlog::warn(notification_log_target, notification_failed, {{"error", text}});
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (*done) deliver(*done, Result<std::uint32_t>(id));
        },
        pending);
}

} // namespace desktop
