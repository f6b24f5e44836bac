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

#include "shell/application.h"
#include "page/health_state.h"

namespace quelto {

inline constexpr std::string_view target_recovery = "quelto_desktop::recovery";
inline constexpr std::string_view msg_keeps_failing = "the main window keeps failing; not reloading it again this minute";
inline constexpr std::string_view why_no_answer = "the page did not answer";
// The page thread that waits for a ping's answer.
inline constexpr std::string_view thread_health_reload = "quelto-health-reload";

// The script the main page evaluates for ping `n`.
std::string health_ping_script(std::uint64_t n);

// The window-event handler (main thread).
void health_watchdog(const shell::AppHandle& app, const shell::WindowEvent& event);
// The reload thread's body for ping `n`; does nothing when `stop` is requested while it waits.
void recover_main_page(const shell::AppHandle& app, std::uint64_t n, std::stop_token stop = {});

} // namespace quelto
