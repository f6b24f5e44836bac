/*
 * Runs feed bodies on named threads; each body gets the live generation counter and its own
 * number, so it can tell when a later start has replaced it.
 */
#include "core/feed.h"

#include "runtime/thread.h"

namespace quelto {

Feed::~Feed() { stop_all(); }

void Feed::start(Body body) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_threads, [](const Running& r) { return r.ended->load(); }); // joins them
    const std::uint64_t mine = m_generation.fetch_add(1) + 1;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = qrt::spawn_named("stage-feed", [this, body = std::move(body), mine, ended] {
        struct MarkEnded {
            std::atomic<bool>& flag;
            ~MarkEnded() { flag.store(true); }
        } mark{*ended}; // also when the body throws
        body(m_generation, mine);
    });
    m_threads.push_back({std::move(thread), std::move(ended)});
}

void Feed::stop_all() {
    stop();
    std::vector<Running> threads;
    {
        // The threads are joined after this lock is released, so a slow body does not block start.
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    threads.clear(); // joins
}

} // namespace quelto
