// One inspection's connection to the accessibility bus, and the rules on time that every call
// through it follows. Calls are sent at once and awaited later, so the reads of one node, and
// of the siblings after it, can be in flight together.
//
// Time: an application answers its calls in order, so a call's clock starts when the
// application could first answer it: when it was sent, or when the application last answered,
// whichever is later. An application that answers nothing for 2 s while calls to it are in
// flight is cut: those calls fail, and it gets no further calls in this inspection. Past the
// inspection's deadline no call is sent.
//
// The connection is a plain sd-bus client driven by the thread that awaits its calls; no I/O
// thread and no main-context dispatch sit between a reply and its reader (an inspection makes
// tens of thousands of calls, and that hand-over was most of its processor time).
//
// Thread: a Bus belongs to the thread that opened it; use it from that thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "runtime/cancel.h"
#include "runtime/clock.h"

namespace atspi {

inline constexpr std::chrono::milliseconds call_timeout{2000};

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A call in flight. The reply arrives while some call is being awaited.
struct PendingCall {
    bool done = false;
    MessagePtr reply;           // a method return of the expected signature; empty on any failure
    std::function<void()> then; // run once the answer is in (set through when_done)
};
using Pending = std::shared_ptr<PendingCall>;

// Runs `next` when the call has its answer: at once when it has.
void when_done(const Pending& pending, std::function<void()> next);
// A call that failed before it was sent.
Pending failed_call();

class Bus {
public:
    // Connects to the accessibility bus named by the session bus at `session_address` (the
    // environment's session bus when absent). Nothing when any step fails or takes too long.
    static std::unique_ptr<Bus> open(const std::optional<std::string>& session_address, qrt::Instant deadline);
    // A Bus on the bus at `address` itself (tests talk to a fake there).
    static std::unique_ptr<Bus> connect(const std::string& address, qrt::Instant deadline);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Sends a method call whose reply must have the D-Bus signature `reply_type`; the
    // arguments follow `arg_types` as sd_bus_message_append takes them. A call to a cut
    // application, or past the deadline, fails at once without being sent.
    Pending call(const std::string& destination, const std::string& path, const char* interface,
                 const char* method, const char* reply_type, const char* arg_types = nullptr, ...);
    // A property read through org.freedesktop.DBus.Properties; the reply is "v".
    Pending get_property(const std::string& destination, const std::string& path, const char* interface,
                         const char* property);
    // Takes replies until the call has its answer; the reply, or nothing.
    MessagePtr await(const Pending& pending);
    // Takes replies until `ready` holds.
    void run_until(const std::function<bool()>& ready);

    // Once `stop` is set, the Bus acts as past its deadline: no further call is sent.
    void stop_on(qrt::CancelToken stop) { m_stop = std::move(stop); }
    bool past_deadline() const;
    bool unresponsive(const std::string& destination) const;
    // Calls that failed because their application was cut (or the connection broke), so far.
    std::size_t cut_calls() const { return m_cut_calls; }
    std::size_t calls_sent() const { return m_calls_sent; }

private:
    struct Destination {
        std::size_t in_flight = 0;
        qrt::Instant clock{};  // the later of the last answer and the oldest call's sending
        bool cut = false;
    };
    struct InFlight {
        Pending pending;
        Destination* destination;
        const char* reply_type;
    };
    Bus(sd_bus* bus, qrt::Instant deadline, bool auto_start);
    Pending send(sd_bus_message* message, const std::string& destination, const char* reply_type);
    // Answers the calls whose replies came or whose application was cut; waits for one when none did.
    void take_replies();
    void deliver(sd_bus_message* reply);
    void cut(Destination& destination);
    void break_connection();

    sd_bus* m_bus;
    qrt::Instant m_deadline;
    bool m_auto_start;
    bool m_broken = false;
    std::unordered_map<std::uint64_t, InFlight> m_in_flight; // by cookie
    std::map<std::string, Destination, std::less<>> m_destinations;
    bool m_deadline_hit = false; // a call cut short by the deadline timed out
    qrt::CancelToken m_stop;
    std::size_t m_calls_sent = 0;
    std::size_t m_cut_calls = 0;
};

// Readers of a reply's body: nothing when the reply is absent or holds something else.
std::optional<std::uint32_t> read_u32(const MessagePtr& reply);
std::optional<std::string> read_string(const MessagePtr& reply);
// A property reply ("v") holding a string, or an int32.
std::optional<std::string> read_string_property(const MessagePtr& reply);
std::optional<std::int32_t> read_int32_property(const MessagePtr& reply);
std::optional<std::map<std::string, std::string>> read_string_map(const MessagePtr& reply);
std::optional<std::vector<std::uint32_t>> read_u32_array(const MessagePtr& reply);
// Object references: "a(so)", and one "(so)".
std::optional<std::vector<std::pair<std::string, std::string>>> read_references(const MessagePtr& reply);
std::optional<std::pair<std::string, std::string>> read_reference(const MessagePtr& reply);

} // namespace atspi
