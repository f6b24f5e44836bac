#include "atspi/bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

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

// Written by the filter on GDBus's I/O thread, read by the Bus's thread.
struct Bus::Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::uint32_t> expected;    // serials of calls in flight
    std::vector<GDBusMessage*> replies;  // owned; in arrival order
};

namespace {

GDBusMessage* take_reply(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming) return message;
    const auto type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    auto& inbox = **static_cast<std::shared_ptr<Bus::Inbox>*>(data);
    std::lock_guard lock(inbox.mutex);
    if (inbox.expected.erase(g_dbus_message_get_reply_serial(message)) == 0) return message;
    const bool was_empty = inbox.replies.empty();
    inbox.replies.push_back(message);
    if (was_empty) inbox.arrived.notify_one();
    return nullptr;
}

} // namespace

Bus::Bus(GMainContext* context, bool owns_context, GDBusConnection* connection, bool owns_connection,
         qrt::Instant deadline)
    : m_context(context), m_owns_context(owns_context), m_connection(connection), m_owns_connection(owns_connection),
      m_deadline(deadline), m_inbox(std::make_shared<Inbox>()) {
    m_filter = g_dbus_connection_add_filter(
        m_connection, take_reply, new std::shared_ptr<Inbox>(m_inbox),
        [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });
}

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
    // Replies still on their way are dropped by the connection once the filter is gone.
    g_dbus_connection_remove_filter(m_connection, m_filter);
    {
        std::lock_guard lock(m_inbox->mutex);
        for (GDBusMessage* reply : m_inbox->replies) g_object_unref(reply);
        m_inbox->replies.clear();
        m_inbox->expected.clear();
    }
    if (m_owns_connection) g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    release_context(m_context, m_owns_context);
}

bool Bus::past_deadline() const { return m_deadline_hit || qrt::steady().now() >= m_deadline; }

Pending Bus::call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type) {
    auto pending = std::make_shared<PendingCall>();
    const auto now = qrt::steady().now();
    const auto limit = std::min<std::chrono::milliseconds>(call_timeout, remaining(m_deadline));
    GDBusMessage* message = nullptr;
    if (limit.count() > 0 && !unresponsive(destination))
        message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, method);
    if (!message) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        pending->done = true;
        return pending;
    }
    if (args) g_dbus_message_set_body(message, args);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    guint32 serial = 0;
    bool sent = false;
    {
        // Held across the send, so that a prompt reply waits until its serial is expected.
        std::lock_guard lock(m_inbox->mutex);
        sent = g_dbus_connection_send_message(m_connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, nullptr);
        if (sent) m_inbox->expected.insert(serial);
    }
    g_object_unref(message);
    if (!sent) {
        pending->done = true;
        return pending;
    }
    ++m_calls_sent;
    m_in_flight.emplace(serial, InFlight{pending, destination, reply_type, now + limit, limit < call_timeout});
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

void Bus::finish(std::map<std::uint32_t, InFlight>::iterator call, GDBusMessage* reply) {
    auto done = std::move(call->second);
    m_in_flight.erase(call);
    if (!reply) {
        // Timed out: the application is taken as hung for the rest of the inspection.
        m_hung.insert(done.destination);
        if (done.clipped) m_deadline_hit = true;
    } else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        GVariant* body = g_dbus_message_get_body(reply);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE(done.reply_type)))
            done.pending->reply.reset(g_variant_ref(body));
    }
    done.pending->done = true;
    if (auto next = std::move(done.pending->then)) next();
}

void Bus::take_replies() {
    std::vector<GDBusMessage*> replies;
    {
        std::unique_lock lock(m_inbox->mutex);
        // Serials grow with sending time and every limit ends at the same span or the deadline,
        // so the first call in flight is the first to time out.
        if (m_inbox->replies.empty() && !m_in_flight.empty())
            m_inbox->arrived.wait_until(lock, m_in_flight.begin()->second.expires,
                                        [&] { return !m_inbox->replies.empty(); });
        replies.swap(m_inbox->replies);
    }
    for (GDBusMessage* reply : replies) {
        if (auto call = m_in_flight.find(g_dbus_message_get_reply_serial(reply)); call != m_in_flight.end())
            finish(call, reply);
        g_object_unref(reply);
    }
    const auto now = qrt::steady().now();
    std::vector<std::uint32_t> expired;
    for (const auto& [serial, call] : m_in_flight) {
        if (call.expires > now) break;
        expired.push_back(serial);
    }
    if (expired.empty()) return;
    {
        // A reply that comes after this goes to the connection, which drops it.
        std::lock_guard lock(m_inbox->mutex);
        for (auto serial : expired) m_inbox->expected.erase(serial);
    }
    for (auto serial : expired)
        if (auto call = m_in_flight.find(serial); call != m_in_flight.end()) finish(call, nullptr);
}

void Bus::run_until(const std::function<bool()>& ready) {
    while (!ready()) {
        if (m_in_flight.empty()) return; // nothing left that could make it hold
        take_replies();
    }
}

VariantPtr Bus::await(const Pending& pending) {
    while (!pending->done && !m_in_flight.empty()) take_replies();
    return std::move(pending->reply);
}

} // namespace atspi
