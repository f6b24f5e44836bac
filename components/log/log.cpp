/*
 * Decides which log messages pass a per-target level filter and hands those that do to the
 * registered sinks, synchronously on the calling thread. Filter text is parsed into directives and
 * swapped in as a whole; each write first asks `enabled`, then builds one record and passes it to
 * the sinks in turn. One process-wide state holds the filter and the sinks under separate mutexes,
 * which `write` takes one after the other, never together. Capture is a sink that stores records
 * for later queries, and the rest covers thread names, URL trimming and panics.
 */
#include "log/log.h"
#include "text/ascii.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <shared_mutex>
#include <unistd.h>
#include <sys/syscall.h>

#include <fmt/format.h>

namespace qlog {
namespace {

// Levels as numbers so that "off" (-1) sits below error.
struct Directive {
    std::string target;
    int level;
};

// Case does not matter, and "trace" counts as debug. An unknown word gives nullopt, which lets
// parse_strict try it as a target name.
std::optional<int> parse_level(std::string_view s) {
    const std::string lower = qtext::ascii_lower(s);
    if (lower == "off") return -1;
    if (lower == "error") return static_cast<int>(Level::error);
    if (lower == "warn" || lower == "warning") return static_cast<int>(Level::warn);
    if (lower == "info") return static_cast<int>(Level::info);
    if (lower == "debug" || lower == "trace") return static_cast<int>(Level::debug);
    return std::nullopt;
}

struct Filter {
    // `enabled` stops at the first match, so this order is what lets the most specific target win.
    std::vector<Directive> directives; // longest target first
    int default_level = static_cast<int>(Level::info);
    // The highest of the default and all directive levels. `enabled` rejects by it before looking
    // at directives, so a value too low would lose records.
    int max_level = static_cast<int>(Level::info);
};

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    // Taking unsigned char matters: isalnum is undefined for negative values, which a plain char
    // may hold.
    return std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Strict parse: nothing when any directive does not parse. No directives at all leaves
// errors only.
std::optional<Filter> parse_strict(std::string_view text) {
    std::vector<Directive> parsed;
    int default_level = static_cast<int>(Level::error);
    size_t pos = 0;
    // The `<=` gives empty text and a trailing comma one last empty part, which is skipped; `pos`
    // then becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = qtext::trim_ascii_blanks(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first, so "info" sets the default and cannot name a
            // target. Any other valid word opens that target up to debug.
            if (auto level = parse_level(part)) default_level = *level;
            else if (valid_target(part)) parsed.push_back({std::string(part), static_cast<int>(Level::debug)});
            else return std::nullopt;
            continue;
        }
        std::string_view target = qtext::trim_ascii_blanks(part.substr(0, eq));
        auto level = parse_level(qtext::trim_ascii_blanks(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        parsed.push_back({std::string(target), *level});
    }
    // Longest target first, so the most specific prefix decides; among equal targets the
    // last one written wins.
    std::ranges::reverse(parsed);
    // The sort must be stable to keep the reversed order among equal lengths: "net=warn,net=debug"
    // is reversed to debug, warn, and debug is found first.
    std::ranges::stable_sort(parsed, [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    int max = default_level;
    for (const auto& d : parsed) max = std::max(max, d.level);
    return Filter{std::move(parsed), default_level, max};
}

// Lenient parse for set_filter: an empty text is the default filter, directives that do not
// parse are left out, and targets no directive names show info.
Filter parse_filter(std::string_view text) {
    if (qtext::trim_ascii_blanks(text).empty()) text = default_filter;
    // Starting with "info" overrides the strict parser's default of error, and a later bare level
    // overrides it in turn. "net=loud,db=debug,warn" becomes "info,db=debug,warn", with warn as
    // the default.
    std::string kept = "info";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (parse_strict(part)) {
            kept += ',';
            kept += part;
        }
    }
    // Cannot be empty: each part parsed on its own, and parts do not affect each other's validity.
    return *parse_strict(kept);
}

struct State {
    std::shared_mutex filter_mutex;
    Filter filter = parse_filter(default_filter);
    // Reads `filter`, so it must stay declared after it: members are initialised in declaration
    // order.
    std::atomic<int> max_level{filter.max_level};

    // Guards `sinks` and `next_sink`, and is held while sinks run. The map is ordered by id, so
    // sinks are called in the order they were added.
    std::mutex sink_mutex;
    std::map<int, Sink> sinks;
    int next_sink = 1;
    std::atomic<PanicHandler> panic_handler{nullptr};
};

// Never destroyed: detached threads may still log while static destructors run at exit.
State& state() {
    static State& s = *new State;
    return s;
}

// A prefix counts only up to a "::" boundary: "net" covers "net" and "net::http", but not
// "network".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

thread_local std::string t_thread_name;

} // namespace

// Drops the query, the fragment and any user information before the host. Text that does not start
// with a scheme and a colon comes back unchanged.
std::string loggable_url(std::string_view text) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
    auto scheme_char = [](char c, bool first) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };
    std::size_t colon = 0;
    while (colon < text.size() && scheme_char(text[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= text.size() || text[colon] != ':') return std::string(text);

    std::string_view rest = text.substr(colon + 1);
    // Cut before the authority is looked for, so a '/' or '@' inside the query cannot be mistaken
    // for part of it.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out(text.substr(0, colon + 1));
    if (rest.starts_with("//")) {
        std::size_t end = rest.find('/', 2);
        std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
        // The last '@' ends the user information, so a password holding one is dropped whole:
        // "u:p@q@h" leaves "h".
        std::size_t at = authority.rfind('@');
        out += "//";
        out += at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (end != std::string_view::npos) out += rest.substr(end);
    } else {
        out += rest;
    }
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    }
    return "?";
}

std::string Field::render_float(double v) { return fmt::format("{}", v); }

// With duplicate names the first field wins.
std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

namespace {
void install_filter(Filter filter) {
    auto& s = state();
    std::unique_lock lock(s.filter_mutex);
    s.filter = std::move(filter);
    // Read from the stored filter, since the parameter has been moved from. Storing it under the
    // lock keeps concurrent installs from pairing one filter with another's maximum.
    s.max_level.store(s.filter.max_level);
}
} // namespace

void set_filter(std::string_view text) { install_filter(parse_filter(text)); }

// When any directive is wrong, the current filter stays in force.
bool try_set_filter(std::string_view directives) {
    auto filter = parse_strict(directives);
    if (!filter) return false;
    install_filter(std::move(*filter));
    return true;
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    int wanted = static_cast<int>(level);
    // Turns away most disabled messages without taking the lock; a call racing with a filter
    // change may still see the old maximum.
    if (wanted > s.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.filter_mutex);
    for (const auto& d : s.filter.directives)
        if (target_matches(target, d.target)) return wanted <= d.level;
    return wanted <= s.filter.default_level;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    // The views are copied so that a sink can keep the record. The time is taken before waiting
    // for the sink mutex, so records from different threads may reach sinks slightly out of time
    // order.
    Record record{level, std::string(target), std::string(message), {}, std::chrono::system_clock::now(),
                  thread_name()};
    record.fields.reserve(fields.size());
    for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.text);
    auto& s = state();
    std::lock_guard lock(s.sink_mutex);
    // Sinks run one record at a time under the mutex. A sink must not add or remove sinks or log
    // an enabled message, as it would lock the same mutex again.
    for (auto& [id, sink] : s.sinks) sink(record);
}

int add_sink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.sink_mutex);
    int id = s.next_sink++;
    s.sinks.emplace(id, std::move(sink));
    return id;
}

// Waits for a write in progress, so once this returns the sink is not running and will not be
// called again. An unknown id does nothing.
void remove_sink(int id) {
    auto& s = state();
    std::lock_guard lock(s.sink_mutex);
    s.sinks.erase(id);
}

Capture::Capture() {
    // The sink holds `this`, so the object must stay at its address until the destructor removes
    // it. It runs under the sink mutex and then takes m_mutex, so nothing may log while holding
    // m_mutex.
    m_sink_id = add_sink([this](const Record& r) {
        {
            std::lock_guard lock(m_mutex);
            m_records.push_back(r);
        }
        m_cv.notify_all();
    });
}

// Must come before the members are destroyed, because another thread could be delivering a record
// right now.
Capture::~Capture() { remove_sink(m_sink_id); }

std::vector<Record> Capture::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<Record> Capture::with_message(std::string_view message) const {
    std::lock_guard lock(m_mutex);
    std::vector<Record> out;
    for (const auto& r : m_records)
        if (r.message == message) out.push_back(r);
    return out;
}

std::size_t Capture::count(std::string_view message) const { return with_message(message).size(); }

std::optional<Record> Capture::first(std::string_view message) const {
    auto all = with_message(message);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<Record> Capture::wait_for(std::string_view message,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    std::optional<Record> found;
    // The condition is tested before any waiting, so a record captured earlier is returned at
    // once. On timeout `found` stays empty.
    m_cv.wait_for(lock, timeout, [&] {
        for (const auto& r : m_records)
            if (r.message == message) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // Linux allows 15 bytes plus the terminator and rejects longer names, so "download-worker-12"
    // shows as "download-worker" in the system while log records keep the full name.
    std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string thread_name() {
    // A name that was set wins, even on the main thread.
    if (!t_thread_name.empty()) return t_thread_name;
    // The main thread's id is the process id (also in a forked child).
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    return "?";
}

void set_panic_handler(PanicHandler handler) { state().panic_handler.store(handler); }

void panic(std::string_view message, const std::source_location& where) {
    // Loaded once, so the pointer tested is the pointer called. A handler that returns does not
    // prevent the abort.
    if (auto handler = state().panic_handler.load()) handler(message, where);
    else std::fprintf(stderr, "panic at %s:%u: %.*s\n", where.file_name(), where.line(),
                      static_cast<int>(message.size()), message.data());
    std::abort();
}

} // namespace qlog
