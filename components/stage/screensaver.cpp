/*
 * Makes each screen saver request in two asynchronous steps. call packs the method, arguments and
 * callback into a heap Pending and asks for the session bus, on_bus starts the method call, and
 * finish reads the reply. The Pending passes from step to step as the callback data, and a failure
 * at either step reaches the callback as an empty cookie.
 */
#include "stage/screensaver.h"

#include <gio/gio.h>

#include "runtime/callback.h"

namespace qstage {

namespace {

constexpr const char* bus_name = "org.freedesktop.ScreenSaver";
constexpr const char* object_path = "/org/freedesktop/ScreenSaver";
constexpr const char* interface_name = "org.freedesktop.ScreenSaver";

using Done = std::function<void(std::optional<std::uint32_t>)>;

struct Pending {
    std::string method;
    GVariant* args; // floating until the call takes it
    Done done;      // empty for UnInhibit
};

void finish(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::optional<std::uint32_t> cookie;
    if (reply) {
        // The reply to UnInhibit is accepted in any shape, so the type must be checked before
        // unpacking.
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
            guint32 value = 0;
            g_variant_get(reply, "(u)", &value);
            cookie = value;
        }
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    if (pending->done) qrt::guarded("screen saver answer", [&] { pending->done(cookie); });
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        if (error) g_error_free(error);
        // No call took the arguments, so their floating reference is sunk and then dropped, which
        // frees them.
        g_variant_unref(g_variant_ref_sink(pending->args));
        if (pending->done) qrt::guarded("screen saver answer", [&] { pending->done(std::nullopt); });
        return;
    }
    const GVariantType* reply_type = pending->done ? G_VARIANT_TYPE("(u)") : nullptr;
    // Taken out first because release() below may be evaluated before the other arguments, and
    // pending is null after it.
    GVariant* args = pending->args;
    std::string method = pending->method;
    // The call takes over the floating args; -1 means GLib's default timeout.
    g_dbus_connection_call(bus, bus_name, object_path, interface_name, method.c_str(), args, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, finish, pending.release());
    g_object_unref(bus);
}

void call(std::string method, GVariant* args, Done done) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Pending{std::move(method), args, std::move(done)});
}

class ScreenSaver final : public Inhibitor {
public:
    void inhibit(Done done) override {
        // The temporary strings live until g_variant_new has copied them.
        call("Inhibit",
             g_variant_new("(ss)", std::string(screensaver_app_name).c_str(), std::string(screensaver_reason).c_str()),
             std::move(done));
    }
    void uninhibit(std::uint32_t cookie) override { call("UnInhibit", g_variant_new("(u)", cookie), {}); }
};

} // namespace

std::shared_ptr<Inhibitor> screensaver_inhibitor() { return std::make_shared<ScreenSaver>(); }

} // namespace qstage
