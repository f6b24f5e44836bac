#include "runtime/callback.h"

#include "log/log.h"

#include <exception>
#include <string>

namespace qrt {

namespace detail {

void log_current_exception(std::string_view message, std::string_view field, std::string_view value) noexcept {
    std::string error = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
    }
    try {
        qlog::error("runtime", message, {{field, value}, {"error", error}});
    } catch (...) {
        // Nothing more can be done: logging itself failed (out of memory).
    }
}

} // namespace detail

} // namespace qrt
