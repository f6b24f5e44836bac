// The stage feed's shared state: the generation that every start and stop of the feed moves
// on, and the feed threads. One per process, reached by type from any thread. A feed thread
// goes on while the generation still holds the value its own start produced, so the latest
// start owns the feed and a stop ends whichever feed runs. The threads are owned here: one
// that has ended is joined at the next start, the rest by stop_all (at exit) or the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quelto {

class Feed {
public:
    // A feed thread's body: the shared generation and the value its start produced.
    using Body = std::function<void(const std::atomic<std::uint64_t>& generation, std::uint64_t mine)>;

    Feed() = default;
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Moves the generation on and runs `body` on a thread of its own with the new value. A
    // thread that cannot be started is a broken invariant (panics).
    void start(Body body);
    // Moves the generation on: the running feed ends at the top of its next iteration.
    void stop() { m_generation.fetch_add(1); }
    // Stops the feed and waits for every feed thread to end. Not from a feed thread.
    void stop_all();

    std::uint64_t generation() const { return m_generation.load(); }

private:
    struct Running {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    std::atomic<std::uint64_t> m_generation{0};
    std::mutex m_mutex;
    std::vector<Running> m_threads; // guarded by m_mutex
};

} // namespace quelto
