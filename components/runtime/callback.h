// guarded: runs a program hook from a C callback (GLib, WebKit, PulseAudio, PipeWire), where an
// exception must never unwind; a throw is logged ("callback_failed"). Any thread.
#pragma once

#include <string_view>
#include <type_traits>

namespace qrt {

namespace detail {
// Logs the exception in flight; called from a catch block.
void log_current_exception(std::string_view message, std::string_view field, std::string_view value) noexcept;
} // namespace detail

// Runs a program hook called from C code. An exception is logged (target "runtime",
// "callback_failed", with `where`) and `fallback` is returned instead.
template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
R guarded(std::string_view where, F&& body, R fallback = R{}) noexcept;
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(std::string_view where, F&& body) noexcept;

template <class F, class R>
    requires(!std::is_void_v<R>)
R guarded(std::string_view where, F&& body, R fallback) noexcept {
    try {
        return body();
    } catch (...) {
        detail::log_current_exception("callback_failed", "where", where);
        return fallback;
    }
}

template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(std::string_view where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        detail::log_current_exception("callback_failed", "where", where);
    }
}

} // namespace qrt
