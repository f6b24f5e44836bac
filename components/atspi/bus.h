// One inspection's connection to the accessibility bus and the rules on time that every call
// through it follows: each call, connecting included, gives up after 2 s and counts as failed;
// an application whose call timed out gets no further calls in this inspection; past the
// inspection's deadline no call is sent. Calls are sent at once and awaited later, so the
// reads of one node can be in flight together.
//
// Replies are taken off the connection by a message filter on GDBus's I/O thread and handed
// over in batches, not one main-context dispatch per reply: an inspection makes tens of
// thousands of calls, and the per-reply dispatch was most of its processor time.
//
// Thread: a Bus belongs to the thread that opened it; use it from that thread only. Connecting
// runs that thread's default main context (the worker's runtime; on another thread, a context
// pushed for the Bus's life).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gio/gio.h>

#include "runtime/runtime.h"

namespace atspi {

inline constexpr std::chrono::milliseconds call_timeout{2000};

struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};

// A call in flight. The reply arrives while some call is being awaited.
struct PendingCall {
    bool done = false;
    VariantPtr reply;           // empty on any failure
    std::function<void()> then; // run once the answer is in (set through when_done)
};
using Pending = std::shared_ptr<PendingCall>;

// Runs `next` when the call has its answer: at once when it has.
void when_done(const Pending& pending, std::function<void()> next);

class Bus {
public:
    // Connects to the accessibility bus named by the session bus at `session_address` (the
    // environment's session bus when absent). Nothing when any step fails or takes too long.
    static std::unique_ptr<Bus> open(const std::optional<std::string>& session_address, qrt::Instant deadline);
    // A Bus on a connection the caller already has (tests talk to a fake on it).
    static std::unique_ptr<Bus> adopt(GDBusConnection* connection, qrt::Instant deadline);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Sends a method call; the reply must have `reply_type`. A call to an unresponsive
    // destination, or past the deadline, fails at once without being sent.
    Pending call(const std::string& destination, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* reply_type);
    // A property read through org.freedesktop.DBus.Properties; the reply is "(v)".
    Pending get_property(const std::string& destination, const std::string& path, const char* interface,
                         const char* property);
    // Takes replies until the call has its answer; the reply, or nothing.
    VariantPtr await(const Pending& pending);
    // Takes replies until `ready` holds.
    void run_until(const std::function<bool()>& ready);

    bool past_deadline() const;
    bool unresponsive(const std::string& destination) const { return m_hung.contains(destination); }
    std::size_t calls_sent() const { return m_calls_sent; }
    GDBusConnection* connection() const { return m_connection; }

    struct Inbox; // replies handed over by the filter
private:
    struct InFlight {
        Pending pending;
        std::string destination;
        const char* reply_type;
        qrt::Instant expires;
        bool clipped; // its limit is the deadline's, not the call's own
    };
    Bus(GMainContext* context, bool owns_context, GDBusConnection* connection, bool owns_connection,
        qrt::Instant deadline);
    // Answers the calls whose replies came or whose time ran out; waits for one when none did.
    void take_replies();
    void finish(std::map<std::uint32_t, InFlight>::iterator call, GDBusMessage* reply);

    GMainContext* m_context;
    bool m_owns_context;
    GDBusConnection* m_connection;
    bool m_owns_connection;
    qrt::Instant m_deadline;
    std::shared_ptr<Inbox> m_inbox;
    guint m_filter = 0;
    std::map<std::uint32_t, InFlight> m_in_flight; // by serial: in sending order (a connection per inspection)
    std::set<std::string> m_hung;
    bool m_deadline_hit = false; // a call cut short by the deadline timed out
    std::size_t m_calls_sent = 0;
};

} // namespace atspi
