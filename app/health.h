// The main page's health: each time the main window gains focus (at most every 20 s) the page
// is asked to acknowledge a numbered ping; a ping left unanswered for 3 s reloads the window
// through the launch page, at most three times a minute. The same window-event handler hides
// the main window instead of closing it and notes how the recorder window went away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"

namespace quelto {

inline constexpr std::string_view target_recovery = "quelto_desktop::recovery";
inline constexpr std::string_view msg_keeps_failing = "the main window keeps failing; not reloading it again this minute";
inline constexpr std::string_view why_no_answer = "the page did not answer";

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

// The recorder window went away without the program closing it. Read and cleared by the
// floating recorder.
std::atomic<bool>& recorder_dismissed();

// The script the main page evaluates for ping `n`.
std::string health_ping_script(std::uint64_t n);

// The window-event handler (main thread).
void health_watchdog(const shell::AppHandle& app, const shell::WindowEvent& event);
// The reload thread's body for ping `n`.
void recover_main_page(const shell::AppHandle& app, std::uint64_t n);

} // namespace quelto
