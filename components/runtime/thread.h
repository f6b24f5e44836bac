// spawn_named / spawn_detached / run_with_stack / ThreadSet: the one way the program starts a
// thread. Each carries its full name in logs (the OS name is cut to 15 bytes); a body that
// throws is logged ("thread_failed") and the process stays up; a thread that cannot be started
// is a broken invariant (panics). Any thread.
#pragma once

#include "runtime/callback.h"
#include "runtime/clock.h"
#include "runtime/expected.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qrt {

// Starts a thread that knows its full name (qlog::thread_name) and carries the first 15 bytes as
// its OS name. The returned jthread requests stop and joins when destroyed. A body that throws
// is logged (target "runtime", "thread_failed") and only that thread ends. An empty name
// leaves the thread unnamed: it keeps the OS name it inherits and logs as "?".
template <class F>
std::jthread spawn_named(std::string name, F&& body);

// The same for a thread nobody joins: it must own everything it touches (or hold it weakly).
template <class F>
void spawn_detached(std::string name, F&& body);

// spawn_detached for a caller that handles a thread that cannot be started itself (an ordinary
// failure, or a panic with its own message): gives the system's error text instead of
// panicking (the body is then dropped).
template <class F>
std::optional<std::string> try_spawn_detached(std::string name, F&& body);

// An owned thread with a stack size of its own (std::thread cannot set one). Joined when
// destroyed unless joined or detached before.
class StackThread {
public:
    StackThread() = default;
    StackThread(StackThread&& other) noexcept;
    StackThread& operator=(StackThread&& other) noexcept;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    ~StackThread();

    bool joinable() const noexcept { return m_handle != nullptr; }
    // Whether the calling thread is this one.
    bool is_current() const noexcept;
    void join();
    void detach();

private:
    friend Expected<StackThread, std::string> start_with_stack(std::string, std::size_t, std::function<void()>);
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

Expected<StackThread, std::string> start_with_stack(std::string name, std::size_t stack_bytes,
                                                    std::function<void()> body);

// spawn_named with a given stack size, for a caller that handles a thread that cannot be
// started itself: gives the system's error text instead of panicking.
template <class F>
Expected<StackThread, std::string> try_spawn_with_stack(std::string name, std::size_t stack_bytes, F&& body);

// Runs body on a new named thread with the given stack size and waits for it; returns its
// value, and rethrows what it threw.
template <class F>
auto run_with_stack(std::string name, std::size_t stack_bytes, F&& body) -> std::invoke_result_t<F&>;

void set_current_thread_name(std::string_view name);

// Sleeps until `deadline` by the real clock, or until `stop` is requested: false then.
bool sleep_until(std::stop_token stop, Instant deadline);
inline bool sleep_for(std::stop_token stop, Duration length) {
    return sleep_until(stop, std::chrono::steady_clock::now() + length);
}

// The owner of short-lived threads started one by one (a delayed check, a wait on something
// else): join_all (or destruction) asks each to stop and joins it. Finished threads are
// joined whenever a new one starts, so a long run keeps none of them around. A thread should
// never hold the last share of the set that joins it (if it does, it is let go, not joined).
class ThreadSet {
public:
    ThreadSet() = default;
    ~ThreadSet() { join_all(); }
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Starts `body` as spawn_named does (given the stop token when it takes one).
    template <class F>
    void spawn(std::string name, F&& body);
    // Asks every thread to stop and waits for it. Threads started later are joined later.
    void join_all();
    std::size_t size();

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done);

    std::mutex m_mutex;
    std::vector<Entry> m_threads;
};

namespace detail {
// Panics when a thread cannot be created (std::system_error from the constructor).
[[noreturn]] void thread_start_failed(std::string_view name, const std::exception& e);
void run_on_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

template <class F>
auto named_body(std::string name, F&& body) {
    return [name = std::move(name), body = std::forward<F>(body)](auto... stop) mutable {
        if (!name.empty()) set_current_thread_name(name);
        try {
            body(stop...);
        } catch (...) {
            log_current_exception("thread_failed", "thread", name.empty() ? std::string_view("?") : name);
        }
    };
}
} // namespace detail

template <class F>
std::jthread spawn_named(std::string name, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    try {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
            return std::jthread([run = std::move(run)](std::stop_token st) mutable { run(st); });
        else
            return std::jthread([run = std::move(run)](std::stop_token) mutable { run(); });
    } catch (const std::exception& e) {
        detail::thread_start_failed(name, e);
    }
}

template <class F>
void ThreadSet::spawn(std::string name, F&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    add(spawn_named(std::move(name),
                    [done, body = std::forward<F>(body)](std::stop_token stop) mutable {
                        struct Done {
                            std::atomic<bool>& flag;
                            ~Done() { flag.store(true); }
                        } mark{*done};
                        if constexpr (std::is_invocable_v<F&, std::stop_token>) body(stop);
                        else body();
                    }),
        done);
}

template <class F>
void spawn_detached(std::string name, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        detail::thread_start_failed(name, e);
    }
}

template <class F>
std::optional<std::string> try_spawn_detached(std::string name, F&& body) {
    auto run = detail::named_body(std::move(name), std::forward<F>(body));
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

template <class F>
Expected<StackThread, std::string> try_spawn_with_stack(std::string name, std::size_t stack_bytes, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    return start_with_stack(std::move(name), stack_bytes, [run = std::move(run)]() mutable { run(); });
}

template <class F>
auto run_with_stack(std::string name, std::size_t stack_bytes, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        detail::run_on_stack(name, stack_bytes, [&] {
            try { body(); } catch (...) { failure = std::current_exception(); }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        detail::run_on_stack(name, stack_bytes, [&] {
            try { result.emplace(body()); } catch (...) { failure = std::current_exception(); }
        });
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

} // namespace qrt
