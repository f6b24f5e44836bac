// CancelToken: a shared flag, set once, that wakes every waiter and subscriber. Any thread.
#pragma once

#include "runtime/clock.h"
#include "runtime/notifier.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qrt {

class CancelToken {
public:
    // An RAII registration; the callback never runs after the Subscription is destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();
        void reset();

    private:
        friend class CancelToken;
        struct State;
        Subscription(std::shared_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::shared_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    // A fresh, unset token; copies share it.
    CancelToken();

    void cancel() const;
    bool is_cancelled() const noexcept;
    // Waits for cancellation by the real clock; returns whether the token is set.
    bool wait_until(Instant deadline) const;
    void wait() const { wait_until(never); }

    // Runs `callback` once when the token is set (at once, on this thread, if it already is).
    // The callback runs under the token's lock: keep it short and never touch the token in it.
    [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;
    [[nodiscard]] Subscription notify_on_cancel(Notifier& notifier) const {
        return on_cancel([&notifier] { notifier.notify(); });
    }

private:
    std::shared_ptr<Subscription::State> m_state;
};

} // namespace qrt
