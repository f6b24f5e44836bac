// The agenda ticker: every 15 seconds the soon rule (a card for the first meeting about to
// begin) and the auto-join rule (open the link of a meeting that began at most 120 seconds
// ago), and the opening of a meeting's link. The program's state, cards and opener come in
// through TickHooks; the ticker holds at most one lock at a time and calls no hook while it
// holds the agenda's.
//
// run_agenda_loop runs on the thread its owner starts and returns when that owner requests
// stop; agenda_tick and open_meeting_link run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agenda/agenda.h"
#include "runtime/clock.h"

namespace qagenda {

inline constexpr auto tick_period = std::chrono::seconds(15);
inline constexpr std::int64_t join_window_secs = 120;
inline constexpr auto joined_for = std::chrono::seconds(600);
inline constexpr std::string_view log_target = "quelto_desktop::agenda";

// What the soon card says, from the chosen event.
struct SoonCard {
    std::string event_id;
    std::string platform_label; // the card's application name
    std::string name;           // the card's detail line
    std::optional<PrepLine> prep;
    std::uint32_t minutes = 0; // until the start, at least 1
};

struct ReminderSettings {
    std::uint32_t remind_before_mins = 1; // 0: no reminders
    bool detect_meetings = true;
};

struct TickHooks {
    std::function<bool()> card_pending;
    std::function<ReminderSettings()> reminder_settings;
    std::function<bool()> is_recording;
    // Raises the card; false when it was refused (nothing was shown).
    std::function<bool(const SoonCard&)> show_soon;
    std::function<bool()> auto_join;
    std::function<bool()> auto_notes;
    std::function<void(std::string_view event_id, bool remember)> open_meeting_link;
    WallClock wall = system_wall_time;
};

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds(WallTime from, WallTime to);
// ceil(max(secs, 1) / 60), saturating at the largest 32-bit value.
std::uint32_t card_minutes(std::int64_t secs);

// One tick: at most one soon card and at most one opened link.
void agenda_tick(AgendaState& state, const TickHooks& hooks);

// Whether a tick at `now` or later could raise a card or open a link: some event that is not a
// bot's begins no earlier than the join window before `now`. Time only moves on, so once this
// is false only a new list (`AgendaState::changed`) can make it true.
bool tick_could_act(AgendaState& state, WallTime now);

// Ticks every 15 seconds by `clock` (the first 15 seconds after the start) until `stop`; while
// no tick could act it sleeps until the list changes, and ticks 15 seconds after that.
void run_agenda_loop(AgendaState& state, const TickHooks& hooks, const qrt::Clock& clock, std::stop_token stop);

// Opens the first event with this id: with `remember`, the event becomes `joined` until 600
// seconds from now by `clock` (even when no link opens); then an http, https, zoommtg or
// msteams link goes to `open` as the URL parser writes it back. Anything else opens nothing.
void open_meeting_link(AgendaState& state, std::string_view event_id, bool remember, const qrt::Clock& clock,
                       const std::function<void(std::string_view url)>& open);

} // namespace qagenda
