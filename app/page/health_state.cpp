/*
 * Decides when a check or reload may go ahead and how far the answered mark may rise. Both time
 * rules test and record under one lock, so two callers cannot take the same slot.
 */
#include "page/health_state.h"

#include <algorithm>

namespace quelto {

bool Health::begin_check(Clock::time_point now) {
    std::lock_guard lock(check_mutex);
    if (last_check) {
        if (now < *last_check) return false;
        // The cast drops fractions: 19.9 s counts as 19 and is refused.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *last_check) < health_check_quiet) return false;
    }
    last_check = now;
    return true;
}

void Health::acknowledge(std::uint64_t id) {
    std::uint64_t limit = ping_seq.load();
    if (id > limit) id = limit;
    std::uint64_t current = answered.load();
    // A failed exchange reloads current, so the loop ends once another thread has raised the mark
    // to id or beyond.
    while (id > current && !answered.compare_exchange_weak(current, id)) {
    }
}

bool Health::record_reload(Clock::time_point now) {
    std::lock_guard lock(reload_mutex);
    std::erase_if(reload_times, [&](Clock::time_point t) { return t <= now && now - t >= reload_window; });
    if (reload_times.size() >= reloads_per_window) return false;
    reload_times.push_back(now);
    return true;
}

} // namespace quelto
