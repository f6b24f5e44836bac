#include "app_agenda/agenda_app.h"

#include "core/agenda_services.h"
#include "core/app_state.h"
#include "core/opener.h"
#include "core/ui_text.h"
#include "log/log.h"
#include "runtime/thread.h"

namespace quelto {

namespace {

std::shared_ptr<qagenda::AgendaState> agenda_of(const shell::AppHandle& app) {
    auto agenda = app.try_state<qagenda::AgendaState>();
    if (!agenda) qlog::panic("state not managed: AgendaState");
    return agenda;
}

std::shared_ptr<AppState> app_state_of_app(const shell::AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state) qlog::panic("state not managed: AppState");
    return state;
}

void open_link(qagenda::AgendaState& agenda, std::string_view event_id, bool remember, const qrt::Clock& clock) {
    qagenda::open_meeting_link(agenda, event_id, remember, clock, [](std::string_view url) { open_external(url); });
}

} // namespace

qagenda::TickHooks agenda_tick_hooks(const shell::AppHandle& app, const qrt::Clock& clock, qagenda::WallClock wall) {
    auto state = app_state_of_app(app);
    auto agenda = agenda_of(app);
    auto services = app.try_state<AgendaServices>();
    if (!services) services = std::make_shared<AgendaServices>();
    qagenda::TickHooks h;
    h.card_pending = [state] { return state->open_card.copy() != nullptr; };
    h.reminder_settings = [state] {
        auto s = state->settings_state.lock();
        return qagenda::ReminderSettings{s->remind_before_mins, s->detect_meetings};
    };
    h.is_recording = [state] { return is_recording(*state); };
    h.show_soon = [services](const qagenda::SoonCard& card) { return services->show_soon_card(card); };
    h.auto_join = [state] { return state->settings_state.lock()->auto_join; };
    h.auto_notes = [state] { return state->settings_state.lock()->auto_notes; };
    h.open_meeting_link = [agenda, &clock](std::string_view id, bool remember) {
        open_link(*agenda, id, remember, clock);
    };
    h.wall = std::move(wall);
    return h;
}

std::jthread start_agenda_ticker(const shell::AppHandle& app, const qrt::Clock& clock) {
    auto hooks = agenda_tick_hooks(app, clock);
    auto agenda = agenda_of(app);
    return qrt::spawn_named(std::string(agenda_thread_name),
                            [agenda, hooks = std::move(hooks), &clock](std::stop_token stop) {
                                qagenda::run_agenda_loop(*agenda, hooks, clock, stop);
                            });
}

void open_meeting_link(const shell::AppHandle& app, std::string_view event_id, bool remember) {
    open_link(*agenda_of(app), event_id, remember, qrt::steady());
}

std::vector<qagenda::Event> upcoming_events(const shell::AppHandle& app, std::size_t limit) {
    return qagenda::upcoming_events(*agenda_of(app), limit, qagenda::system_wall_time());
}

std::optional<std::uint32_t> connected_calendars(const shell::AppHandle& app) {
    return qagenda::connected_calendars(*agenda_of(app));
}

std::string format_event_label(const qagenda::Event& event, std::string_view lang, qagenda::WallTime now) {
    return qagenda::event_label(event, lang, ui_text(lang, "bot_going"), now);
}

} // namespace quelto
