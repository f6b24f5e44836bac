// RecordingTurns: the line that orders recording starts and stops across threads. Any thread
// may join, wait and leave; a Place must not outlive its line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace qrec {

// The line of the commands that start and stop recordings. A command joins it on the thread
// that receives it, so the line keeps the order in which the page sent them, and waits for its
// turn on whatever thread runs its body; the turn passes on when its Place goes, whether the
// body ran or not. Joining never blocks.
class RecordingTurns {
public:
    class Place {
    public:
        Place() = default; // in no line: wait_turn() returns at once
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { leave(); }

        bool in_line() const noexcept { return m_line != nullptr; }
        // Blocks until every command that joined before this one has left the line.
        void wait_turn();
        // The same, giving up (false) once `stop` is requested or `deadline` has passed.
        bool wait_turn(std::stop_token stop,
                       std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
        // Leaves the line now (as the destructor does).
        void leave() noexcept;

    private:
        friend class RecordingTurns;
        Place(RecordingTurns* line, std::uint64_t number, bool start) : m_line(line), m_number(number), m_start(start) {}
        RecordingTurns* m_line = nullptr;
        std::uint64_t m_number = 0;
        bool m_start = false;
    };

    // `start`: a recording start, which counts as a running recording until its place goes.
    Place join(bool start);
    // A start has joined and not yet left.
    bool start_pending() const noexcept { return m_starts.load() > 0; }
    // `listener` runs on the joining thread whenever a start joins, until the returned guard
    // goes (it never runs after that). It runs under the line's lock, so keep it to a wake-up.
    // Lets watchers sleep while nothing records. The line must outlive the guard.
    [[nodiscard]] std::shared_ptr<void> watch_starts(std::function<void()> listener);

private:
    void leave(std::uint64_t number, bool start) noexcept;

    std::mutex m_mutex;
    std::condition_variable_any m_turn; // waits may end on a stop request
    std::uint64_t m_next = 0;         // the number the next command gets
    std::uint64_t m_serving = 0;      // the number whose turn it is
    std::set<std::uint64_t> m_gone;   // numbers that left before their turn
    std::atomic<int> m_starts{0};
    std::map<std::uint64_t, std::function<void()>> m_start_listeners; // guarded by m_mutex
    std::uint64_t m_next_listener = 0;                                 // guarded by m_mutex
};

} // namespace qrec
