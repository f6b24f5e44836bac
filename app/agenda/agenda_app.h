// The agenda in the running program, one object built by the assembly on the application's
// state and the agenda's. start_ticker starts the thread "quelto-agenda" (its owner stops and
// joins it at quit); the other calls run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agenda/agenda.h"
#include "agenda/ticker.h"
#include "runtime/clock.h"

namespace quelto {

struct AppState;

inline constexpr std::string_view agenda_thread_name = "quelto-agenda";

// Raises the soon card as the pending card; false when it was refused (nothing shown), so the
// ticker tries the meeting again at its next tick. Called on the ticker's thread.
using ShowSoonCard = std::function<bool(const qagenda::SoonCard& card)>;
// A card is pending: the reminder waits until it is answered. Called on the ticker's thread.
using CardPending = std::function<bool()>;
// A recording runs or is starting: no reminder then. Called on the ticker's thread.
using RecordingRuns = std::function<bool()>;

class AgendaApp {
public:
    AgendaApp(std::shared_ptr<AppState> state, std::shared_ptr<qagenda::AgendaState> agenda, CardPending card_pending,
              ShowSoonCard show_soon, RecordingRuns recording_runs);

    // The ticker's hooks on the application's state, the cards and the opener.
    qagenda::TickHooks tick_hooks(const qrt::Clock& clock, qagenda::WallClock wall = qagenda::system_wall_time) const;

    // Ticks every 15 seconds by `clock` until the returned thread is stopped.
    std::jthread start_ticker(const qrt::Clock& clock = qrt::steady()) const;

    // Opens the event's meeting link; with `remember` it becomes the joined meeting for 600 s.
    void open_meeting_link(std::string_view event_id, bool remember) const;

    // The tray's reads: upcoming events (at most `limit`) and the connected calendars (none
    // before the page first reported).
    std::vector<qagenda::Event> upcoming_events(std::size_t limit) const;
    std::optional<std::uint32_t> connected_calendars() const;

private:
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<qagenda::AgendaState> m_agenda;
    CardPending m_card_pending;
    ShowSoonCard m_show_soon;
    RecordingRuns m_recording_runs;
};

// One event's label for the tray in the interface language `lang`.
std::string format_event_label(const qagenda::Event& event, std::string_view lang,
                               qagenda::WallTime now = qagenda::system_wall_time());

} // namespace quelto
