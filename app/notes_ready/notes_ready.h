// Notes taken on this machine whose summary is still awaited, and the last note whose
// summary was reported ready (offered in the tray menu and announced by a desktop
// notification). Memory only: a start begins empty. The two parts have their own locks; no
// function here holds both at once, nor either while calling the tray, the settings or the
// notification service.
#pragma once

#include "core/app_state.h"
#include "core/command_answer.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelto {

inline constexpr std::chrono::seconds taken_note_max_age{10800};
inline constexpr std::size_t taken_note_max_id_bytes = 64;
inline constexpr std::size_t ready_note_max_title = 120; // code points

struct TakenNote {
    std::string id; // 1 to 64 ASCII letters, digits and "_"
    std::chrono::steady_clock::time_point taken_at;
};

struct ReadyNote {
    std::string title; // at most 120 code points
    std::string path;  // a page path of the service: "/…", never "//…"
    bool operator==(const ReadyNote&) const = default;
};

struct NotesReady {
    Guarded<std::vector<TakenNote>> taken_notes; // arrival order; no id twice
    Guarded<std::optional<ReadyNote>> ready_note;
};

// Each answers null (app_pending_notes: the array of awaited ids); a request that cannot be
// used changes nothing. `now` is the monotonic clock's reading; tests give their own.
CommandAnswer app_note_taken(NotesReady& notes, std::string_view id,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
CommandAnswer app_pending_notes(NotesReady& notes,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// What app_note_ready calls in the desktop around it. Any thread.
struct NotesDesktop {
    std::function<void()> refresh_tray;
    // A desktop notification; its failures stay inside.
    std::function<void(std::string_view title, std::string_view body)> show_notification;
};
CommandAnswer app_note_ready(NotesReady& notes, AppState& state, const NotesDesktop& services, std::string_view id,
                             std::string_view title, std::string_view path);

// Whether the path, opened on the service's address, stays on the service's origin: it begins
// with one "/" also as a browser reads it (backslashes as slashes, tabs and line breaks
// dropped).
bool is_note_path(std::string_view path);

} // namespace quelto
