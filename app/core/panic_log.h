// The panic hook: from install_panic_hook on, every qlog::panic on any thread appends a
// record to panic.log in the log folder, then writes the usual report on standard error;
// qlog::panic then aborts. The hook takes no lock: records of simultaneous panics may
// interleave.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace quelto {

void install_panic_hook();

// RFC 3339 local time, fraction only when not zero (3, 6 or 9 digits), numeric offset.
std::string rfc3339_local(std::chrono::system_clock::time_point time);

// The backtrace of the calling thread, one frame per line with symbol and, where known,
// source file and line. `skip` leaves out that many innermost frames besides this one.
std::string capture_backtrace(int skip = 0);

// One panic record; an empty message means the panic carried no text.
std::string format_panic_record(std::chrono::system_clock::time_point time, std::string_view thread,
                                const std::source_location& where, std::string_view message,
                                std::string_view backtrace);

// The hook's body, for the current thread.
void write_panic_log(std::string_view message, const std::source_location& where);

} // namespace quelto
