// Structured logging front end shared by every component: level, target (module path),
// message key or short sentence, and named fields. Callable from any normal thread; never
// from a real-time audio callback.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qlog {

enum class Level : int { error = 0, warn = 1, info = 2, debug = 3 };

std::string_view level_name(Level level);

// A named field; the value is rendered once when the record is made.
struct Field {
    std::string_view name;
    std::string text;
    bool quoted = false; // strings render quoted in the text output

    Field(std::string_view n, std::string_view v) : name(n), text(v), quoted(true) {}
    Field(std::string_view n, const char* v) : name(n), text(v ? v : ""), quoted(true) {}
    Field(std::string_view n, const std::string& v) : name(n), text(v), quoted(true) {}
    Field(std::string_view n, bool v) : name(n), text(v ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view n, T v) : name(n), text(std::to_string(v)) {}
    template <std::floating_point T>
    Field(std::string_view n, T v) : name(n), text(render_float(static_cast<double>(v))) {}

    static std::string render_float(double v);
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::system_clock::time_point time;
    std::string thread;

    // The rendered field value, or nothing when the field is absent.
    std::optional<std::string> field(std::string_view name) const;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::debug, t, m, f);
}

// A URL as it may be logged: without user name and password, query and fragment, which carry
// secrets (sign-in codes, meeting passwords, tokens). Text without a URL scheme (a folder
// path) comes back unchanged.
std::string loggable_url(std::string_view text);

// Default: info, with warn for the window shell, web view, HTTP and inference components.
inline constexpr std::string_view default_filter = "info,shell=warn,webview=warn,http=warn,ort=warn";

// Filter directives, separated by commas: "level" sets the level of every target no directive
// names, "target=level" the level of a module path and everything below it, a bare "target"
// shows everything of it. Levels: off, error, warn, info, debug, trace (case does not matter).
// The longest matching target wins.
//
// set_filter is lenient: directives that do not parse are left out, and an empty string
// restores the built-in default.
void set_filter(std::string_view directives);
// try_set_filter is strict: when any directive does not parse it changes nothing and returns
// false. An empty string is a filter without directives, which shows errors only.
bool try_set_filter(std::string_view directives);

// Sinks receive every record that passes the filter. The application installs the terminal
// and file sinks; tests install a Capture.
using Sink = std::function<void(const Record&)>;
int add_sink(Sink sink);
void remove_sink(int id);

// Collects records while alive; lets tests wait for and inspect log events.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    std::vector<Record> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const;
    bool has(std::string_view message) const { return count(message) > 0; }
    std::optional<Record> first(std::string_view message) const;
    // Waits until a record with this message has arrived; returns it or nothing on timeout.
    std::optional<Record> wait_for(std::string_view message, std::chrono::milliseconds timeout) const;

private:
    int m_sink_id;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Record> m_records;
};

// Thread names: the full name is kept for logs and the panic record; the OS name is cut
// to 15 bytes. Unnamed threads report "?"; the process's first thread reports "main".
void set_thread_name(std::string_view name);
std::string thread_name();

// A broken invariant: the panic handler (installed by the application) writes its record,
// then the process aborts.
using PanicHandler = void (*)(std::string_view message, const std::source_location& where);
void set_panic_handler(PanicHandler handler);
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

} // namespace qlog
