// Time for timed waits: Instant and Duration, the Clock every timed wait goes through
// (steady() is the real one; ManualClock lets tests move time by hand and see who is
// sleeping), and SkipTimer, a periodic deadline whose first tick is due at once (missed ticks
// are skipped). Any thread.
#pragma once

#include "runtime/notifier.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qrt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// A deadline that never passes.
inline constexpr Instant never = Instant::max();

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Blocks until one of `sources` fires or `deadline` has passed by this clock. Fired sources
    // are drained. Returns may be spurious: callers re-check their own conditions.
    virtual void wait(std::span<Notifier* const> sources, Instant deadline) const = 0;

    void wait(Notifier& source, Instant deadline) const {
        Notifier* one[] = {&source};
        wait(std::span<Notifier* const>(one), deadline);
    }
};

// The process's monotonic clock.
const Clock& steady();

// Time that moves only when a test moves it. Threads waiting in wait() are "sleepers"; a test
// can wait until the threads it expects are asleep and then jump to the earliest deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1000));
    ~ManualClock() override;

    Instant now() const override;
    void wait(std::span<Notifier* const> sources, Instant deadline) const override;
    using Clock::wait;

    void advance(Duration by);
    void advance_to(Instant when);
    // Moves to the earliest deadline of the current sleepers; false when none has one.
    bool advance_to_next_deadline();
    std::size_t sleepers() const;
    std::optional<Instant> next_deadline() const;
    // The deadlines of the current sleepers (`never` for those without one), in no order.
    std::vector<Instant> deadlines() const;
    // Waits (in real time) until at least `count` threads sleep in wait().
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

private:
    struct Sleeper {
        Instant deadline;
        Notifier* wake;
    };
    void wake_due_locked();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Instant m_now;
    mutable std::vector<Sleeper*> m_sleepers;
};

// Ticks every `period` from `start` (the first tick is due at `start`). A tick taken late does
// not make up the ones it missed: the next falls on the first period boundary after now.
class SkipTimer {
public:
    // A period of zero is a broken invariant (panics).
    SkipTimer(Duration period, Instant start);
    Instant deadline() const noexcept { return m_next; }
    Duration period() const noexcept { return m_period; }
    // Takes the due tick, if any.
    bool poll(Instant now);

private:
    Duration m_period;
    Instant m_next;
};

} // namespace qrt
