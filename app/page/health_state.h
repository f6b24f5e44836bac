// The page-health record shared by the watchdog (which pings) and the dispatcher (which takes
// the page's acknowledgements). Callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quelto {

inline constexpr std::chrono::seconds health_check_quiet{20};
inline constexpr std::chrono::seconds health_answer_wait{3};
inline constexpr std::chrono::seconds reload_window{60};
inline constexpr std::size_t reloads_per_window = 3;

struct Health {
    using Clock = std::chrono::steady_clock;

    // A focus check may start now (none in the last 20 whole seconds, none stamped in the
    // future); stamps it when so.
    bool begin_check(Clock::time_point now);
    // The next ping's identifier (the first is 1).
    std::uint64_t next_ping() { return ping_seq.fetch_add(1) + 1; }
    // The page acknowledged `id`: `answered` rises to it, but never past the last ping sent,
    // so a made-up huge id cannot silence the watchdog for good.
    void acknowledge(std::uint64_t id);
    bool is_answered(std::uint64_t ping) const { return answered.load() >= ping; }
    // A reload may happen now (fewer than three in the last 60 s); records it when so.
    bool record_reload(Clock::time_point now);

    std::mutex reload_mutex;
    std::vector<Clock::time_point> reload_times; // guarded by reload_mutex
    std::atomic<std::uint64_t> ping_seq{0};
    std::atomic<std::uint64_t> answered{0};
    std::mutex check_mutex;
    std::optional<Clock::time_point> last_check; // guarded by check_mutex
};

} // namespace quelto
