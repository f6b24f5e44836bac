#include "atspi/bus.h"

#include <algorithm>
#include <cstdarg>
#include <vector>

namespace atspi {

namespace {

std::chrono::microseconds until(qrt::Instant when) {
    const auto now = qrt::steady().now();
    if (when <= now) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(when - now);
}

// A client of the message bus at `address` (the environment's session bus when absent); the
// handshake goes on while the first calls are awaited.
sd_bus* new_client(const std::optional<std::string>& address) {
    sd_bus* bus = nullptr;
    if (!address) return sd_bus_open_user(&bus) < 0 ? nullptr : bus;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Drives the handshake until the bus has welcomed the client; false past the limit or on failure.
bool wait_ready(sd_bus* bus, qrt::Instant limit) {
    for (;;) {
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0) return ready > 0;
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) return false;
        if (processed > 0) continue;
        const auto left = until(limit);
        if (left.count() == 0) return false;
        if (sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) return false;
    }
}

} // namespace

Pending failed_call() {
    auto pending = std::make_shared<PendingCall>();
    pending->done = true;
    return pending;
}

void when_done(const Pending& pending, std::function<void()> next) {
    if (pending->done)
        next();
    else
        pending->then = std::move(next);
}

Bus::Bus(sd_bus* bus, qrt::Instant deadline, bool auto_start)
    : m_bus(bus), m_deadline(deadline), m_auto_start(auto_start) {}

Bus::~Bus() {
    sd_bus_close(m_bus);
    sd_bus_unref(m_bus);
}

std::unique_ptr<Bus> Bus::connect(const std::string& address, qrt::Instant deadline) {
    sd_bus* bus = new_client(address);
    if (!bus) return nullptr;
    if (!wait_ready(bus, std::min(deadline, qrt::steady().now() + call_timeout))) {
        sd_bus_close(bus);
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<Bus>(new Bus(bus, deadline, false));
}

std::unique_ptr<Bus> Bus::open(const std::optional<std::string>& session_address, qrt::Instant deadline) {
    sd_bus* session = new_client(session_address);
    if (!session) return nullptr;
    std::optional<std::string> address;
    {
        // The accessibility bus may start on this first call: the session bus may start its
        // launcher for it.
        Bus session_bus(session, deadline, true);
        address = read_string(session_bus.await(
            session_bus.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "s")));
    }
    if (!address || qrt::steady().now() >= deadline) return nullptr;
    return connect(*address, deadline);
}

bool Bus::past_deadline() const {
    return m_deadline_hit || m_stop.is_cancelled() || qrt::steady().now() >= m_deadline;
}

bool Bus::unresponsive(const std::string& destination) const {
    auto it = m_destinations.find(destination);
    return m_broken || (it != m_destinations.end() && it->second.cut);
}

Pending Bus::call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                  const char* reply_type, const char* arg_types, ...) {
    if (unresponsive(destination)) {
        ++m_cut_calls;
        return failed_call();
    }
    if (m_stop.is_cancelled() || qrt::steady().now() >= m_deadline) return failed_call();
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(m_bus, &message, destination.c_str(), path.c_str(), interface, method) < 0)
        return failed_call();
    int appended = 0;
    if (arg_types) {
        va_list args;
        va_start(args, arg_types);
        appended = sd_bus_message_appendv(message, arg_types, args);
        va_end(args);
    }
    if (appended < 0 || (!m_auto_start && sd_bus_message_set_auto_start(message, 0) < 0)) {
        sd_bus_message_unref(message);
        return failed_call();
    }
    return send(message, destination, reply_type);
}

Pending Bus::send(sd_bus_message* message, const std::string& destination, const char* reply_type) {
    std::uint64_t cookie = 0;
    const int sent = sd_bus_send(m_bus, message, &cookie);
    sd_bus_message_unref(message);
    if (sent < 0) {
        break_connection();
        return failed_call();
    }
    auto it = m_destinations.find(destination);
    if (it == m_destinations.end()) it = m_destinations.emplace(destination, Destination{}).first;
    Destination& target = it->second;
    if (target.in_flight++ == 0) target.clock = qrt::steady().now();
    auto pending = std::make_shared<PendingCall>();
    m_in_flight.emplace(cookie, InFlight{pending, &target, reply_type});
    ++m_calls_sent;
    return pending;
}

Pending Bus::get_property(const std::string& destination, const std::string& path, const char* interface,
                          const char* property) {
    return call(destination, path, "org.freedesktop.DBus.Properties", "Get", "v", "ss", interface, property);
}

void Bus::deliver(sd_bus_message* reply) {
    std::uint8_t type = 0;
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_type(reply, &type) < 0 ||
        (type != SD_BUS_MESSAGE_METHOD_RETURN && type != SD_BUS_MESSAGE_METHOD_ERROR))
        return;
    if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return;
    auto it = m_in_flight.find(cookie);
    if (it == m_in_flight.end()) return; // its application was cut meanwhile
    InFlight call = std::move(it->second);
    m_in_flight.erase(it);
    // Any answer shows the application at work: the clock of its next call starts now.
    --call.destination->in_flight;
    call.destination->clock = qrt::steady().now();
    if (type == SD_BUS_MESSAGE_METHOD_RETURN && sd_bus_message_has_signature(reply, call.reply_type) > 0)
        call.pending->reply.reset(sd_bus_message_ref(reply));
    call.pending->done = true;
    if (auto next = std::move(call.pending->then)) next();
}

void Bus::cut(Destination& destination) {
    destination.cut = true;
    destination.in_flight = 0;
    std::vector<Pending> failed;
    for (auto it = m_in_flight.begin(); it != m_in_flight.end();) {
        if (m_broken || it->second.destination == &destination) {
            failed.push_back(std::move(it->second.pending));
            it = m_in_flight.erase(it);
        } else {
            ++it;
        }
    }
    // Their replies, should they come, find no call and are dropped.
    m_cut_calls += failed.size();
    for (auto& pending : failed) {
        pending->done = true;
        if (auto next = std::move(pending->then)) next();
    }
}

void Bus::break_connection() {
    if (m_broken) return;
    m_broken = true;
    Destination none;
    cut(none);
}

void Bus::take_replies() {
    bool answered = false;
    for (;;) {
        sd_bus_message* reply = nullptr;
        const int processed = sd_bus_process(m_bus, &reply);
        if (processed < 0) {
            break_connection();
            return;
        }
        if (reply) {
            answered = true;
            deliver(reply);
            sd_bus_message_unref(reply);
        }
        if (processed == 0) break;
    }
    const auto now = qrt::steady().now();
    qrt::Instant next = qrt::never;
    for (auto& [name, destination] : m_destinations) {
        if (destination.cut || destination.in_flight == 0) continue;
        const auto own = destination.clock + call_timeout;
        const auto expires = std::min(own, m_deadline);
        if (expires <= now) {
            if (m_deadline < own) m_deadline_hit = true;
            cut(destination);
            answered = true;
        } else {
            next = std::min(next, expires);
        }
    }
    if (answered || m_in_flight.empty()) return;
    if (sd_bus_wait(m_bus, static_cast<std::uint64_t>(until(next).count())) < 0) break_connection();
}

void Bus::run_until(const std::function<bool()>& ready) {
    while (!ready()) {
        if (m_in_flight.empty()) return; // nothing left that could make it hold
        take_replies();
    }
}

MessagePtr Bus::await(const Pending& pending) {
    while (!pending->done && !m_in_flight.empty()) take_replies();
    return std::move(pending->reply);
}

std::optional<std::uint32_t> read_u32(const MessagePtr& reply) {
    std::uint32_t value = 0;
    if (!reply || sd_bus_message_read_basic(reply.get(), 'u', &value) <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> read_string(const MessagePtr& reply) {
    const char* text = nullptr;
    if (!reply || sd_bus_message_read_basic(reply.get(), 's', &text) <= 0) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_string_property(const MessagePtr& reply) {
    if (!reply || sd_bus_message_enter_container(reply.get(), 'v', "s") <= 0) return std::nullopt;
    return read_string(reply);
}

std::optional<std::int32_t> read_int32_property(const MessagePtr& reply) {
    std::int32_t value = 0;
    if (!reply || sd_bus_message_enter_container(reply.get(), 'v', "i") <= 0 ||
        sd_bus_message_read_basic(reply.get(), 'i', &value) <= 0)
        return std::nullopt;
    return value;
}

std::optional<std::map<std::string, std::string>> read_string_map(const MessagePtr& reply) {
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "{ss}") <= 0) return std::nullopt;
    std::map<std::string, std::string> map;
    const char* key = nullptr;
    const char* value = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(reply.get(), "{ss}", &key, &value)) > 0) map.emplace(key, value);
    if (read < 0) return std::nullopt;
    return map;
}

std::optional<std::vector<std::uint32_t>> read_u32_array(const MessagePtr& reply) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!reply || sd_bus_message_read_array(reply.get(), 'u', &data, &size) < 0) return std::nullopt;
    const auto* words = static_cast<const std::uint32_t*>(data);
    return std::vector<std::uint32_t>(words, words + size / sizeof(std::uint32_t));
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_references(const MessagePtr& reply) {
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "(so)") <= 0) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> references;
    const char* name = nullptr;
    const char* path = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(reply.get(), "(so)", &name, &path)) > 0) references.emplace_back(name, path);
    if (read < 0) return std::nullopt;
    return references;
}

std::optional<std::pair<std::string, std::string>> read_reference(const MessagePtr& reply) {
    const char* name = nullptr;
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "(so)", &name, &path) <= 0) return std::nullopt;
    return std::pair<std::string, std::string>(name, path);
}

} // namespace atspi
