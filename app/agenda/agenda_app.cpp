/*
 * Connects the agenda library to the running program: it supplies the ticker with settings, card
 * and recording checks, and a way to open links. The ticker thread calls those hooks as it ticks,
 * while the other methods are called from elsewhere and work on the same AgendaState. A link
 * opened from either side passes through open_link, so both record the joined meeting in the same
 * way.
 */
#include "app_agenda/agenda_app.h"

#include "core/app_state.h"
#include "core/opener.h"
#include "core/ui_text.h"
#include "runtime/thread.h"

namespace quelto {

namespace {

void open_link(qagenda::AgendaState& agenda, std::string_view event_id, bool remember, const qrt::Clock& clock) {
    qagenda::open_meeting_link(agenda, event_id, remember, clock, [](std::string_view url) { open_external(url); });
}

} // namespace

AgendaApp::AgendaApp(std::shared_ptr<AppState> state, std::shared_ptr<qagenda::AgendaState> agenda,
                     CardPending card_pending, ShowSoonCard show_soon, RecordingRuns recording_runs)
    : m_state(std::move(state)), m_agenda(std::move(agenda)), m_card_pending(std::move(card_pending)),
      m_show_soon(std::move(show_soon)), m_recording_runs(std::move(recording_runs)) {}

qagenda::TickHooks AgendaApp::tick_hooks(const qrt::Clock& clock, qagenda::WallClock wall) const {
    // The hooks hold their own shared pointers, so they stay usable after this AgendaApp is gone.
    auto state = m_state;
    auto agenda = m_agenda;
    qagenda::TickHooks h;
    h.card_pending = m_card_pending;
    // Settings are read at each call, so a change applies without restarting the ticker; one lock
    // covers both values, which keeps the pair consistent.
    h.reminder_settings = [state] {
        auto s = state->settings_state.lock();
        return qagenda::ReminderSettings{s->remind_before_mins, s->detect_meetings};
    };
    h.is_recording = m_recording_runs;
    h.show_soon = m_show_soon;
    h.auto_join = [state] { return state->settings_state.lock()->auto_join; };
    h.auto_notes = [state] { return state->settings_state.lock()->auto_notes; };
    // The clock is held by reference and must outlive the hooks.
    h.open_meeting_link = [agenda, &clock](std::string_view id, bool remember) {
        open_link(*agenda, id, remember, clock);
    };
    h.wall = std::move(wall);
    return h;
}

std::jthread AgendaApp::start_ticker(const qrt::Clock& clock) const {
    return qrt::spawn_named(std::string(agenda_thread_name),
                            [agenda = m_agenda, hooks = tick_hooks(clock), &clock](std::stop_token stop) {
                                qagenda::run_agenda_loop(*agenda, hooks, clock, stop);
                            });
}

void AgendaApp::open_meeting_link(std::string_view event_id, bool remember) const {
    open_link(*m_agenda, event_id, remember, qrt::steady());
}

std::vector<qagenda::Event> AgendaApp::upcoming_events(std::size_t limit) const {
    return qagenda::upcoming_events(*m_agenda, limit, qagenda::system_wall_time());
}

std::optional<std::uint32_t> AgendaApp::connected_calendars() const {
    return qagenda::connected_calendars(*m_agenda);
}

std::string format_event_label(const qagenda::Event& event, std::string_view lang, qagenda::WallTime now) {
    return qagenda::event_label(event, lang, ui_text(lang, "bot_going"), now);
}

} // namespace quelto
