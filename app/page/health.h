// The main page's health: each time the main window gains focus (at most every 20 s) the page
// is asked to acknowledge a numbered ping; a ping left unanswered for 3 s reloads the window
// through the launch page, at most three times a minute. The same window-event handler hides
// the main window instead of closing it and notes how the recorder window went away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"
#include "page/actions.h"
#include "page/health_state.h"
#include "page/recorder_flags.h"
#include "core/app_state.h"

namespace quelto {

inline constexpr std::string_view target_recovery = "quelto_desktop::recovery";
inline constexpr std::string_view msg_keeps_failing = "the main window keeps failing; not reloading it again this minute";
inline constexpr std::string_view why_no_answer = "the page did not answer";
// The page thread that waits for a ping's answer.
inline constexpr std::string_view thread_health_reload = "quelto-health-reload";

// The script the main page evaluates for ping `n`.
std::string health_ping_script(std::uint64_t n);

// The watchdog over the main page and the recorder window's end, built by the assembly with
// the health record, the recorder's flags and the page's actions.
class PageHealth {
public:
    PageHealth(std::shared_ptr<Health> health, std::shared_ptr<RecorderFlags> recorder, PageActions page);

    // The window-event handler (main thread).
    void on_window_event(const shell::WindowEvent& event) const;
    // The reload thread's body for ping `n`; does nothing when `stop` is requested while it waits.
    void recover_main_page(std::uint64_t n, std::stop_token stop = {}) const;

private:
    void check() const;
    void recorder_gone() const;

    std::shared_ptr<Health> m_health;
    std::shared_ptr<RecorderFlags> m_recorder;
    PageActions m_page;
};

} // namespace quelto
