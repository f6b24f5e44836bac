/*
 * Implements timed waiting with ppoll over notifier descriptors, once against the real monotonic
 * clock and once against a time value that callers move by hand. Waits that have sources go
 * through poll_sources, which also clears what fired. A hand-driven wait lists a sleeper from its
 * own stack under the mutex and then blocks without a timeout; the advancing methods change the
 * time under the same mutex and notify the sleepers that are due. The periodic timer at the end
 * only does arithmetic on the instants passed to it.
 */
#include "runtime/clock.h"

#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <poll.h>
#include <thread>

namespace qrt {

namespace {

// Polls the sources until one fires or the timeout (nullptr: none) runs out; drains fired ones.
// Returns whether one fired.
bool poll_sources(std::span<Notifier* const> sources, const timespec* timeout) {
    // Up to eight sources are polled from the stack; the vector allocates only beyond that.
    pollfd fds[8];
    std::vector<pollfd> many;
    pollfd* set = fds;
    if (sources.size() > std::size(fds)) {
        many.resize(sources.size());
        set = many.data();
    }
    for (std::size_t i = 0; i < sources.size(); ++i) set[i] = {sources[i]->fd(), POLLIN, 0};
    int rc = ::ppoll(set, sources.size(), timeout, nullptr);
    if (rc <= 0) return false; // timeout, or EINTR: callers re-check anyway
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (set[i].revents & POLLIN) sources[i]->drain();
    return true;
}

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void wait(std::span<Notifier* const> sources, Instant deadline) const override {
        if (deadline == never) {
            if (sources.empty()) {
                // Nothing can wake us: a broken caller. Sleep in slices rather than forever.
                std::this_thread::sleep_for(std::chrono::hours(1));
                return;
            }
            poll_sources(sources, nullptr);
            return;
        }
        auto left = deadline - now();
        if (left <= Duration::zero()) {
            // Still drain what fired so that level-triggered sources do not spin the caller.
            timespec zero{0, 0};
            poll_sources(sources, &zero);
            return;
        }
        // Both system calls take whole seconds plus a remainder below one second: 1,500,000,000 ns
        // becomes 1 s and 500,000,000 ns.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        if (sources.empty()) {
            // nanosleep writes the unslept time back into ts, so after a signal the loop sleeps
            // only for the remainder.
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            return;
        }
        poll_sources(sources, &ts);
    }
};

} // namespace

const Clock& steady() {
    static const SteadyClock clock;
    return clock;
}

// ---------------------------------------------------------------------------------------------
// ManualClock

ManualClock::ManualClock(Instant start) : m_now(start) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::wait(std::span<Notifier* const> sources, Instant deadline) const {
    // A source that fired before the wait ends it before the thread counts as a sleeper: a test
    // that waits for sleepers must not see one that is already on its way out.
    timespec zero{0, 0};
    if (poll_sources(sources, &zero)) return;
    Notifier own;
    Sleeper sleeper{deadline, &own};
    {
        // The deadline check and the registration share one critical section. An advance either
        // comes first and is seen here, or comes later and finds the sleeper in the list, so no
        // wake-up is lost between the two.
        std::lock_guard lock(m_mutex);
        if (deadline <= m_now) return;
        m_sleepers.push_back(&sleeper);
        m_changed.notify_all();
    }
    std::vector<Notifier*> all(sources.begin(), sources.end());
    all.push_back(&own);
    // Real time has no bearing on this clock, hence no timeout: a source, the sleeper's own
    // notifier or a signal ends the wait.
    poll_sources(all, nullptr);
    std::lock_guard lock(m_mutex);
    // The list holds a pointer into this stack frame, so it must go before the function returns;
    // wake_due_locked would otherwise follow a dangling pointer.
    std::erase(m_sleepers, &sleeper);
    m_changed.notify_all();
}

// The caller holds m_mutex. Due sleepers are notified but stay listed until their own thread
// removes them, so sleepers() can still count a thread that is waking up.
void ManualClock::wake_due_locked() {
    for (auto* s : m_sleepers)
        if (s->deadline <= m_now) s->wake->notify();
}

void ManualClock::advance(Duration by) {
    std::lock_guard lock(m_mutex);
    m_now += by;
    wake_due_locked();
}

void ManualClock::advance_to(Instant when) {
    std::lock_guard lock(m_mutex);
    // An earlier instant leaves the time where it is, so this call cannot move it backwards.
    if (when > m_now) m_now = when;
    wake_due_locked();
}

bool ManualClock::advance_to_next_deadline() {
    std::lock_guard lock(m_mutex);
    std::optional<Instant> next;
    for (auto* s : m_sleepers)
        if (s->deadline != never && (!next || s->deadline < *next)) next = s->deadline;
    if (!next) return false;
    if (*next > m_now) m_now = *next;
    wake_due_locked();
    return true;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return m_sleepers.size();
}

std::optional<Instant> ManualClock::next_deadline() const {
    std::lock_guard lock(m_mutex);
    std::optional<Instant> next;
    for (auto* s : m_sleepers)
        if (s->deadline != never && (!next || s->deadline < *next)) next = s->deadline;
    return next;
}

std::vector<Instant> ManualClock::deadlines() const {
    std::lock_guard lock(m_mutex);
    std::vector<Instant> out;
    for (auto* s : m_sleepers) out.push_back(s->deadline);
    return out;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] { return m_sleepers.size() >= count; });
}

// ---------------------------------------------------------------------------------------------
// SkipTimer

SkipTimer::SkipTimer(Duration period, Instant start) : m_period(period), m_next(start) {
    if (period <= Duration::zero()) qlog::panic("timer period must be non-zero");
}

bool SkipTimer::poll(Instant now) {
    if (now < m_next) return false;
    // Counts the whole periods since the due tick. With m_next 100, a period of 10 and now 135,
    // missed is 3 and m_next becomes 140; at exactly 100 it is 0 and m_next becomes 110.
    auto missed = (now - m_next) / m_period;
    m_next += m_period * (missed + 1);
    return true;
}

} // namespace qrt
