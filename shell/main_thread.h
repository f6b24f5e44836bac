// The bridge to the GTK main thread. The main thread owns every window and web view;
// other threads reach it only through `post` (asynchronous) or `ask` (blocking, with a
// deadline). Both may be called from any thread; `ask` on the main thread runs inline,
// so it never deadlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace shell {

// Marks the calling thread as the GTK main thread (done by Application::run).
void set_main_thread();
bool is_main_thread();

// Runs `fn` on the main thread's default GLib context. The closure is freed there (or
// when the context is torn down without running it).
void post(std::function<void()> fn);
// The same, once `delay` has passed.
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs `fn` on the main thread and waits at most `deadline` for its result. On the main
// thread it runs inline. Nothing comes back when the deadline passes first; the closure
// still runs later and its result is dropped. A `void` function gives std::monostate.
template <class F>
auto ask(F&& fn, std::chrono::milliseconds deadline) {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto run = [&fn]() -> V {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    };
    if (is_main_thread()) return std::optional<V>(run());

    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<V> value;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, task = std::function<V()>(
                    [f = std::forward<F>(fn)]() mutable -> V {
                        if constexpr (std::is_void_v<R>) {
                            f();
                            return {};
                        } else {
                            return f();
                        }
                    })]() mutable {
        std::optional<V> result(task());
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(result);
        slot->done = true;
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, deadline, [&] { return slot->done; });
    return std::move(slot->value);
}

} // namespace shell
