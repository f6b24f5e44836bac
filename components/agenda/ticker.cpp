#include "agenda/ticker.h"

#include <limits>

#include "log/log.h"
#include "url/url.h"

namespace qagenda {

namespace {

// The first event, in list order, that is not a bot's, not in `skip`, and whose `secs(start)`
// lies in [0, limit]; copied out under the lock.
template <class Secs>
std::optional<Event> first_in_window(AgendaState& state, const std::unordered_set<std::string>& skip, Secs secs,
                                     std::int64_t limit) {
    std::lock_guard lock(state.mutex);
    for (const auto& e : state.events) {
        if (e.bot || skip.contains(e.id)) continue;
        auto s = secs(e.start);
        if (s >= 0 && s <= limit) return e;
    }
    return std::nullopt;
}

void mark(AgendaState& state, std::unordered_set<std::string> AgendaState::*set, const std::string& id) {
    std::lock_guard lock(state.mutex);
    (state.*set).insert(id);
}

void soon_rule(AgendaState& state, const TickHooks& hooks) {
    if (hooks.card_pending()) return; // nothing marked: reminded once the card is gone
    auto settings = hooks.reminder_settings();
    if (settings.remind_before_mins == 0) return;
    bool recording = hooks.is_recording();
    auto now = hooks.wall();
    auto chosen = first_in_window(
        state, state.reminded, [now](WallTime start) { return whole_seconds(now, start); },
        std::int64_t{settings.remind_before_mins} * 60);
    if (!chosen) return;
    if (!settings.detect_meetings || recording) {
        // Dropped for good: this meeting gets no card later either.
        mark(state, &AgendaState::reminded, chosen->id);
        return;
    }
    SoonCard card{chosen->id, chosen->platform_label, chosen->name, chosen->prep,
                  card_minutes(whole_seconds(hooks.wall(), chosen->start))};
    // A refused card (a stage window is open) is tried again at the next tick.
    if (hooks.show_soon(card)) mark(state, &AgendaState::reminded, chosen->id);
}

void join_rule(AgendaState& state, const TickHooks& hooks) {
    if (!hooks.auto_join()) return;
    if (hooks.is_recording()) return;
    auto now = hooks.wall();
    std::optional<Event> chosen;
    {
        // Chosen and marked under one lock, so no two ticks open the same meeting.
        std::lock_guard lock(state.mutex);
        for (const auto& e : state.events) {
            if (e.bot || state.opened.contains(e.id)) continue;
            auto s = whole_seconds(e.start, now);
            if (s >= 0 && s <= join_window_secs) {
                state.opened.insert(e.id);
                chosen = e;
                break;
            }
        }
    }
    if (!chosen) return;
    hooks.open_meeting_link(chosen->id, hooks.auto_notes());
}

} // namespace

std::int64_t whole_seconds(WallTime from, WallTime to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::uint32_t card_minutes(std::int64_t secs) {
    std::int64_t s = secs < 1 ? 1 : secs;
    std::int64_t minutes = (s + 59) / 60;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    return minutes > std::int64_t{top} ? top : static_cast<std::uint32_t>(minutes);
}

void agenda_tick(AgendaState& state, const TickHooks& hooks) {
    soon_rule(state, hooks);
    join_rule(state, hooks);
}

bool tick_could_act(AgendaState& state, WallTime now) {
    std::lock_guard lock(state.mutex);
    for (const auto& e : state.events)
        if (!e.bot && whole_seconds(e.start, now) <= join_window_secs) return true;
    return false;
}

void run_agenda_loop(AgendaState& state, const TickHooks& hooks, const qrt::Clock& clock, std::stop_token stop) {
    qrt::Notifier wake;
    std::stop_callback on_stop(stop, [&wake] { wake.notify(); });
    qrt::Notifier* sources[] = {&wake, &state.changed};
    while (!stop.stop_requested()) {
        if (!tick_could_act(state, hooks.wall())) {
            clock.wait(sources, qrt::never); // a new list or the stop
            continue;
        }
        auto due = clock.now() + tick_period;
        while (!stop.stop_requested() && clock.now() < due) clock.wait(sources, due);
        if (stop.stop_requested()) return;
        agenda_tick(state, hooks);
    }
}

void open_meeting_link(AgendaState& state, std::string_view event_id, bool remember, const qrt::Clock& clock,
                       const std::function<void(std::string_view url)>& open) {
    std::string link;
    {
        std::lock_guard lock(state.mutex);
        const Event* found = nullptr;
        for (const auto& e : state.events)
            if (e.id == event_id) {
                found = &e;
                break;
            }
        if (!found) return;
        link = found->url;
        if (remember) {
            state.joined = *found;
            state.joined_until = clock.now() + joined_for;
        }
    }
    auto url = qurl::Url::parse(link);
    if (!url) return;
    auto scheme = url->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "zoommtg" && scheme != "msteams") return;
    // Meeting passwords and tokens ride in the query: the log keeps the rest.
    qlog::info(log_target, "opening meeting link",
               {{"url", url->with_query(std::nullopt).with_fragment(std::nullopt).str()}});
    open(url->str());
}

} // namespace qagenda
