/*
 * Records a panic with its time, thread, place, message and backtrace. Installing the hook
 * prepares the backtrace state and then registers write_panic_log as the handler. On a panic that
 * function builds the whole record in memory, appends it to the file, and then reports on standard
 * error even when there is no log folder or the file cannot be opened. Frames are collected
 * through libbacktrace callbacks that add text to a Frames object on the panicking thread's stack.
 */
#include "core/panic_log.h"

#include "log/log.h"
#include "core/names.h"
#include "core/paths.h"
#include "fsutil/fsutil.h"

#include <atomic>
#include <backtrace.h>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

namespace quelto {
namespace {

// Kept for the life of the process, as libbacktrace has no call to free a state. Two threads that
// both find it null each create one and the later store stays; either can be used.
std::atomic<backtrace_state*> g_backtrace{nullptr};

// Errors are dropped so that frames already found are still printed.
void ignore_backtrace_error(void*, const char*, int) {}

// The demangler allocates with malloc, hence the free. A name it rejects, such as a plain C
// function, is returned unchanged.
std::string demangle(const char* name) {
    if (!name) return "<unknown>";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Frames {
    backtrace_state* state;
    std::string text;
    int index = 0;
};

void symbol_found(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    static_cast<std::string*>(data)->assign(symname ? demangle(symname) : "<unknown>");
}

// Called by libbacktrace for each frame; returning 0 continues the walk, a nonzero value would end
// it. The name comes from debug information first, then the symbol table, then the dynamic linker,
// and at last the bare address. Skipped addresses use up no index, so the printed numbers have no
// gaps.
int frame_found(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    auto& frames = *static_cast<Frames*>(data);
    if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
    std::string symbol;
    if (function) symbol = demangle(function);
    else backtrace_syminfo(frames.state, pc, symbol_found, ignore_backtrace_error, &symbol);
    if (symbol.empty() || symbol == "<unknown>") {
        // Shared libraries without symbol tables: at least name the library.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fname)
            symbol = fmt::format("{} in {}", info.dli_sname ? demangle(info.dli_sname) : fmt::format("{:#x}", pc),
                                 info.dli_fname);
        else symbol = fmt::format("{:#x}", pc);
    }
    frames.text += fmt::format("{:>4}: {}", frames.index++, symbol);
    if (file) frames.text += fmt::format(" at {}:{}", file, line);
    frames.text += '\n';
    return 0;
}

} // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
    auto ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1
    // ns, which becomes -1 s and 999999999 ns.
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The shortest exact form is used: 250000000 ns prints .250, and 1500000 ns prints .001500.
    if (ns % 1'000'000 == 0 && ns != 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0 && ns != 0) out += fmt::format(".{:06}", ns / 1'000);
    else if (ns != 0) out += fmt::format(".{:09}", ns);
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, so that hours and minutes both come out positive: -12600 s
    // gives -03:30.
    offset = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
    return out;
}

std::string capture_backtrace(int skip) {
    backtrace_state* state = g_backtrace.load();
    if (!state) {
        state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
        g_backtrace.store(state);
    }
    if (!state) return "<backtrace unavailable>\n";
    Frames frames{state, {}};
    // The extra one leaves out this function's own frame.
    backtrace_full(state, skip + 1, frame_found, ignore_backtrace_error, &frames);
    return frames.text;
}

std::string format_panic_record(std::chrono::system_clock::time_point time, std::string_view thread,
                                const std::source_location& where, std::string_view message,
                                std::string_view backtrace) {
    std::string record = rfc3339_local(time);
    record += fmt::format(" {} v{} [{}] panicked at {}:{}:{}", package_name, app_version, thread,
                          where.file_name(), where.line(), where.column());
    if (!message.empty()) {
        record += ":\n";
        record += message;
    }
    record += '\n';
    record += backtrace;
    // Ends the record with a blank line, which separates it from the next one in the file.
    record += "\n\n";
    return record;
}

void write_panic_log(std::string_view message, const std::source_location& where) {
    std::string thread = qlog::thread_name();
    if (auto dir = log_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        // Append mode keeps the records of earlier panics.
        int fd = ::open((*dir / panic_file_name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Skips this function and qlog::panic. The process is going down: a failed write has
            // nowhere to be reported but standard error, which follows anyway.
            (void)fsutil::write_all(fd, format_panic_record(std::chrono::system_clock::now(), thread, where,
                                                            message, capture_backtrace(2)));
            ::close(fd);
        }
    }
    // The usual report on standard error, after the record.
    std::string report = fmt::format("thread '{}' panicked at {}:{}:{}:\n", thread, where.file_name(),
                                     where.line(), where.column());
    if (!message.empty()) {
        report += message;
        report += '\n';
    }
    (void)fsutil::write_all(STDERR_FILENO, report);
}

void install_panic_hook() {
    // Made now so that a panic does not depend on reading the executable for the first time.
    if (!g_backtrace.load())
        g_backtrace.store(backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr));
    qlog::set_panic_handler(&write_panic_log);
}

} // namespace quelto
