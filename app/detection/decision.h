// What the detection threads decide: on a microphone start, whether a meeting began (notes at
// once, the start card, or nothing); after the last meeting application stopped, whether to
// ask about ending the note. Each runs on its own short-lived thread started by
// "quelto-detect", takes one lock at a time and reaches the rest of the program through
// the MeetingServices of its DetectionEnv.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agenda/agenda.h"
#include "detection/detection.h"

namespace quelto {

inline constexpr std::chrono::seconds joined_meeting_validity{600};
inline constexpr std::chrono::seconds agenda_lead{600};
inline constexpr std::chrono::seconds max_detect_delay{120};
inline constexpr std::chrono::seconds end_check_delay{10};
inline constexpr std::uint32_t end_card_countdown_secs = 60;
// A browser's tree read before the browser filled it in, or cut short, is read again this
// often within this window before the decision.
inline constexpr std::chrono::seconds browser_recheck_interval{1};
inline constexpr std::chrono::seconds browser_recheck_window{5};
inline constexpr std::string_view detection_log_target = "quelto_desktop::detect";
inline constexpr std::string_view msg_browser_no_meeting = "browser shows no meeting";
// Chromium started while the desktop's accessibility switch was off does not join the bus when
// the switch comes on later (Firefox does): the page can only tell the user to restart it.
inline constexpr std::string_view msg_browser_not_on_bus = "browser not on the accessibility bus";
inline constexpr std::string_view hint_restart_browser =
    "a browser started before accessibility was turned on shows its pages only after a restart";

// The wait before a decision: 0 counts as one second, at most 120.
std::chrono::seconds detect_delay(std::uint32_t setting_secs);

// The agenda's platform key for a display name: "zoom", "teams", "google_meet" or none.
std::optional<std::string_view> platform_key(std::string_view display_name);

struct CurrentMeeting {
    enum class Kind { none, joined, agenda };
    Kind kind = Kind::none;
    std::optional<qagenda::Event> event;
};

// The joined meeting while it is valid (taken out of the agenda either way), else the agenda
// event that holds now and fits the display name, else none.
CurrentMeeting current_meeting_for_app(qagenda::AgendaState& agenda, std::string_view display, qrt::Instant now,
                                       qagenda::WallTime wall_now);

// The decision thread's body for the application `id` shown as `name`.
void decide_on_mic_start(const DetectionEnv& env, const std::string& id, const std::string& name);

// The end check's body: `expected` is the generation right after the last application left.
void check_meeting_end(const DetectionEnv& env, std::uint64_t expected);

} // namespace quelto
