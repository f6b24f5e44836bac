#include "atspi/bus.h"

#include <algorithm>

namespace atspi {

namespace {

std::chrono::milliseconds remaining(qrt::Instant deadline) {
    const auto now = qrt::steady().now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// Runs `context` until `done` holds or `limit` passes; false on the limit.
bool run_until(GMainContext* context, const bool& done, std::chrono::milliseconds limit) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context);
    while (!done && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
}

struct ConnectState {
    bool done = false;
    GDBusConnection* connection = nullptr;
};

GDBusConnection* connect_with_limit(GMainContext* context, const std::string& address,
                                    std::chrono::milliseconds limit) {
    ConnectState state;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<ConnectState*>(data);
            state->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            state->done = true;
        },
        &state);
    if (!run_until(context, state.done, limit)) {
        g_cancellable_cancel(cancel);
        while (!state.done) g_main_context_iteration(context, TRUE); // the cancelled finish comes promptly
    }
    g_object_unref(cancel);
    if (state.connection) g_dbus_connection_set_exit_on_close(state.connection, FALSE);
    return state.connection;
}

// The thread's own context when it has pushed one (the worker's runtime), else a new one
// pushed for the Bus's life; true when the Bus made it.
std::pair<GMainContext*, bool> thread_context() {
    if (GMainContext* context = g_main_context_get_thread_default()) return {g_main_context_ref(context), false};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    return {context, true};
}

void release_context(GMainContext* context, bool own) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (own) g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace

Bus::Bus(GMainContext* context, bool owns_context, GDBusConnection* connection, bool owns_connection,
         qrt::Instant deadline)
    : m_context(context), m_owns_context(owns_context), m_connection(connection), m_owns_connection(owns_connection),
      m_deadline(deadline), m_cancel(g_cancellable_new()) {}

std::unique_ptr<Bus> Bus::open(const std::optional<std::string>& session_address, qrt::Instant deadline) {
    auto [context, own] = thread_context();
    auto fail = [&, context = context, own = own]() -> std::unique_ptr<Bus> {
        release_context(context, own);
        return nullptr;
    };
    auto limit = [&] { return std::min<std::chrono::milliseconds>(call_timeout, remaining(deadline)); };
    std::string address;
    if (session_address) {
        address = *session_address;
    } else {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!found) return fail();
        address = found;
        g_free(found);
    }
    if (limit().count() <= 0) return fail();
    GDBusConnection* session = connect_with_limit(context, address, limit());
    if (!session) return fail();
    std::optional<std::string> a11y;
    {
        Bus session_bus(g_main_context_ref(context), false, session, true, deadline);
        auto reply = session_bus.await(
            session_bus.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)"));
        if (reply) {
            const gchar* text = nullptr;
            g_variant_get(reply.get(), "(&s)", &text);
            a11y = text;
        }
    }
    if (!a11y || limit().count() <= 0) return fail();
    GDBusConnection* connection = connect_with_limit(context, *a11y, limit());
    if (!connection) return fail();
    return std::unique_ptr<Bus>(new Bus(context, own, connection, true, deadline));
}

std::unique_ptr<Bus> Bus::adopt(GDBusConnection* connection, qrt::Instant deadline) {
    auto [context, own] = thread_context();
    return std::unique_ptr<Bus>(new Bus(context, own, G_DBUS_CONNECTION(g_object_ref(connection)), false, deadline));
}

Bus::~Bus() {
    // Calls still in flight end as cancelled; their replies go to this context, so take them
    // before it goes.
    g_cancellable_cancel(m_cancel);
    while (m_shared->outstanding > 0) g_main_context_iteration(m_context, TRUE);
    g_object_unref(m_cancel);
    if (m_owns_connection) g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    release_context(m_context, m_owns_context);
}

bool Bus::past_deadline() const { return m_shared->deadline_hit || qrt::steady().now() >= m_deadline; }

Pending Bus::call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type) {
    auto pending = std::make_shared<PendingCall>();
    const auto limit = std::min<std::chrono::milliseconds>(call_timeout, remaining(m_deadline));
    if (limit.count() <= 0 || unresponsive(destination)) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        pending->done = true;
        return pending;
    }
    ++m_calls_sent;
    ++m_shared->outstanding;
    struct CallContext {
        Pending pending;
        std::string destination;
        std::shared_ptr<Shared> shared;
        bool clipped; // its limit is the deadline's, not the call's own
    };
    auto* ctx = new CallContext{pending, destination, m_shared, limit < call_timeout};
    g_dbus_connection_call(
        m_connection, destination.c_str(), path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), m_cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallContext> ctx(static_cast<CallContext*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                    ctx->shared->hung.insert(ctx->destination);
                    if (ctx->clipped) ctx->shared->deadline_hit = true;
                }
                g_error_free(error);
            }
            --ctx->shared->outstanding;
            ctx->pending->reply.reset(reply);
            ctx->pending->done = true;
            if (auto next = std::move(ctx->pending->then)) next();
        },
        ctx);
    return pending;
}

Pending Bus::get_property(const std::string& destination, const std::string& path, const char* interface,
                          const char* property) {
    return call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", interface, property), "(v)");
}

void when_done(const Pending& pending, std::function<void()> next) {
    if (pending->done)
        next();
    else
        pending->then = std::move(next);
}

void Bus::run_until(const std::function<bool()>& ready) {
    while (!ready()) g_main_context_iteration(m_context, TRUE);
}

VariantPtr Bus::await(const Pending& pending) {
    while (!pending->done) g_main_context_iteration(m_context, TRUE);
    return std::move(pending->reply);
}

} // namespace atspi
