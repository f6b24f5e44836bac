// The agenda in the running program. start_agenda_ticker starts the thread "quelto-agenda"
// (its owner stops and joins it at quit); the other calls run on the caller's thread and need
// the AgendaState registered as managed state (a missing one is a broken invariant).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agenda/agenda.h"
#include "agenda/ticker.h"
#include "runtime/clock.h"
#include "shell/application.h"

namespace quelto {

inline constexpr std::string_view agenda_thread_name = "quelto-agenda";

// The ticker's hooks on the application's state, services and opener.
qagenda::TickHooks agenda_tick_hooks(const shell::AppHandle& app, const qrt::Clock& clock,
                                     qagenda::WallClock wall = qagenda::system_wall_time);

// Ticks every 15 seconds by `clock` until the returned thread is stopped.
std::jthread start_agenda_ticker(const shell::AppHandle& app, const qrt::Clock& clock = qrt::steady());

// Opens the event's meeting link; with `remember` it becomes the joined meeting for 600 s.
void open_meeting_link(const shell::AppHandle& app, std::string_view event_id, bool remember);

// The tray's reads: upcoming events (at most `limit`), the connected calendars (none before
// the page first reported), and one event's label in the interface language `lang`.
std::vector<qagenda::Event> upcoming_events(const shell::AppHandle& app, std::size_t limit);
std::optional<std::uint32_t> connected_calendars(const shell::AppHandle& app);
std::string format_event_label(const qagenda::Event& event, std::string_view lang,
                               qagenda::WallTime now = qagenda::system_wall_time());

} // namespace quelto
