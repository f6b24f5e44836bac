// The blocking way to the GTK main thread: `ask` (the asynchronous one is qrt::post). May be
// called from any thread; on the main thread it runs inline, so it never deadlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/main_loop.h"

namespace shell {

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
    if (qrt::is_main_thread()) return std::optional<V>(run());

    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<V> value;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    qrt::post([slot, task = std::function<V()>(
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
