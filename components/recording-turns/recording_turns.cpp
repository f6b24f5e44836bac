/*
 * Hands out numbers in joining order and serves them one at a time. join() takes the next number,
 * wait_turn() sleeps until m_serving reaches it, and leave() moves m_serving on and wakes the
 * waiters. A Place drops its line pointer as it leaves, so its number is given back once.
 */
#include "recording_turns/recording_turns.h"

#include <utility>

namespace qrec {

RecordingTurns::Place RecordingTurns::join(bool start) {
    std::lock_guard lock(m_mutex);
    if (start) {
        // Counted before the listeners run, so a watcher they wake finds start_pending() true.
        ++m_starts;
        for (const auto& [id, listener] : m_start_listeners) listener();
    }
    return Place(this, m_next++, start);
}

std::shared_ptr<void> RecordingTurns::watch_starts(std::function<void()> listener) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next_listener++;
    m_start_listeners.emplace(id, std::move(listener));
    // The pointer does not own the line. Its deleter takes the lock, so it waits out a listener
    // call in progress; letting the guard go inside a listener would deadlock.
    return std::shared_ptr<void>(this, [id](RecordingTurns* line) {
        std::lock_guard lock(line->m_mutex);
        line->m_start_listeners.erase(id);
    });
}

void RecordingTurns::leave(std::uint64_t number, bool start) noexcept {
    {
        std::lock_guard lock(m_mutex);
        if (start) --m_starts;
        if (number != m_serving) {
            m_gone.insert(number); // the turn skips it when it comes
            return;
        }
        ++m_serving;
        // With 0 served, 1 gone and 2 waiting, leaving 0 moves m_serving to 1 and then past it to
        // 2.
        for (auto it = m_gone.begin(); it != m_gone.end() && *it == m_serving; it = m_gone.erase(it)) ++m_serving;
    }
    // Waiters for different numbers share one condition, so waking just one could pick the wrong
    // one.
    m_turn.notify_all();
}

RecordingTurns::Place::Place(Place&& other) noexcept
    : m_line(std::exchange(other.m_line, nullptr)), m_number(other.m_number), m_start(other.m_start) {}

RecordingTurns::Place& RecordingTurns::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // Gives up the old place first, or the line would stop at its number for good.
        leave();
        m_line = std::exchange(other.m_line, nullptr);
        m_number = other.m_number;
        m_start = other.m_start;
    }
    return *this;
}

void RecordingTurns::Place::wait_turn() {
    if (!m_line) return;
    std::unique_lock lock(m_line->m_mutex);
    m_line->m_turn.wait(lock, [&] { return m_line->m_serving == m_number; });
}

bool RecordingTurns::Place::wait_turn(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    if (!m_line) return true;
    std::unique_lock lock(m_line->m_mutex);
    // False leaves the place in the line, so those behind it still wait until it leaves.
    return m_line->m_turn.wait_until(lock, stop, deadline, [&] { return m_line->m_serving == m_number; });
}

void RecordingTurns::Place::leave() noexcept {
    if (auto* line = std::exchange(m_line, nullptr)) line->leave(m_number, m_start);
}

} // namespace qrec
