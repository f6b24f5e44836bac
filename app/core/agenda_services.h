// The agenda and the updater as other modules reach them (the tray, the agenda ticker).
// They arrive with their own subsystems: the assembled application fills the hooks in once at
// start and registers the records as shared state; an empty hook is a service this build does
// not have and answers as an empty agenda does (no events, no calendar count reported).
// Every call may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/ticker.h"

namespace quelto {

struct AgendaEvent {
    std::string id;
    std::string name;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
};

struct AgendaServices {
    // Raises the soon card as the pending card; false when it was refused (nothing shown), so
    // the ticker tries the meeting again at its next tick.
    std::function<bool(const qagenda::SoonCard& card)> show_soon_card_hook;
    // The agenda's events whose end lies after now, in agenda order, at most `limit`.
    std::function<std::vector<AgendaEvent>(std::size_t limit)> upcoming_events_hook;
    // The number of connected calendars the page last reported; none before its first report.
    std::function<std::optional<std::uint32_t>()> connected_calendars_hook;
    // The event's menu label (its start time and its name, shortened) in the language.
    std::function<std::string(const AgendaEvent& event, std::string_view lang)> format_event_label_hook;
    // Opens the meeting link of the event with that id; `remember` keeps it as the joined meeting.
    std::function<void(std::string_view id, bool remember)> open_meeting_link_hook;

    std::vector<AgendaEvent> upcoming_events(std::size_t limit) const {
        return upcoming_events_hook ? upcoming_events_hook(limit) : std::vector<AgendaEvent>{};
    }
    std::optional<std::uint32_t> connected_calendars() const {
        return connected_calendars_hook ? connected_calendars_hook() : std::nullopt;
    }
    std::string format_event_label(const AgendaEvent& event, std::string_view lang) const {
        return format_event_label_hook ? format_event_label_hook(event, lang) : event.name;
    }
    void open_meeting_link(std::string_view id, bool remember) const {
        if (open_meeting_link_hook) open_meeting_link_hook(id, remember);
    }
    bool show_soon_card(const qagenda::SoonCard& card) const {
        return show_soon_card_hook ? show_soon_card_hook(card) : false;
    }
};

struct UpdaterServices {
    // Sets the update status "update_checking".
    std::function<void()> mark_checking_hook;
    // Starts the manual update check as a task; returns at once.
    std::function<void()> check_now_hook;

    bool available() const { return mark_checking_hook && check_now_hook; }
};

} // namespace quelto
