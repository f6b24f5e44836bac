// The agenda: the user's calendar meetings as the web application reports them, held in UTC
// for the life of the process (never stored). One mutex guards all of AgendaState; every
// operation here takes it only while it copies or replaces data and never calls out while
// holding it. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/expected.h"
#include "runtime/notifier.h"

namespace qagenda {

// Agenda instants: UTC, nanosecond resolution.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// The source of the current UTC time (the system's real-time clock in the program).
using WallClock = std::function<WallTime()>;
WallTime system_wall_time();

struct PrepLine {
    std::string text; // the soon card's "prepare" button
    std::string url;  // a path or address on the web application
    bool operator==(const PrepLine&) const = default;
};

struct Event {
    std::string id;
    std::string name;
    WallTime start;
    WallTime end;
    std::string url;
    std::string platform;
    std::string platform_label;
    bool bot = false;
    std::optional<PrepLine> prep;
    bool operator==(const Event&) const = default;
};

// An Event from a JSON object (keys as the fields) or an array of five to nine values in field
// order; the failure is the decoder's message ("missing field `url`", "invalid type: null,
// expected a string", "invalid length 4, …", a date-time message).
qrt::Expected<Event, std::string> decode_event(const nlohmann::json& value);
// A PrepLine from an object {text, url} or an array of exactly two strings.
qrt::Expected<PrepLine, std::string> decode_prep(const nlohmann::json& value);
// Every element of an array, or the first failure.
qrt::Expected<std::vector<Event>, std::string> decode_events(const nlohmann::json& value);

// An RFC 3339 date-time with an offset, read leniently: "T", "t" or a blank between date and
// time, blanks between the parts and after the offset, a fraction of up to nine digits, and
// "Z", "z", "UTC" (any case) or ±hh:mm as the offset. Converted to UTC.
qrt::Expected<WallTime, std::string> parse_date_time(std::string_view text);

struct AgendaState {
    std::mutex mutex;
    std::vector<Event> events;
    std::optional<Event> joined;                  // taken by the meeting detection
    std::optional<qrt::Instant> joined_until;     // `joined` counts only before this
    std::optional<std::uint32_t> calendars;       // none until the page first reports
    std::unordered_set<std::string> reminded;     // had their soon check; only grows
    std::unordered_set<std::string> opened;       // opened by the automatic join; only grows
    qrt::Notifier changed;                        // fired by every replace_agenda
};

// Replaces the list and the calendar count; the sets and `joined` stay.
void replace_agenda(AgendaState& state, std::vector<Event> events, std::uint32_t calendars);

// Copies of the first `limit` events, in list order, whose end lies strictly after `now`.
std::vector<Event> upcoming_events(AgendaState& state, std::size_t limit, WallTime now);
std::optional<std::uint32_t> connected_calendars(AgendaState& state);

// The tray's text of one event: "•" once started, else "HH:MM" (local time) when it starts
// today, else the weekday of `lang` (vi, ja, ko, zh; anything else English) and "HH:MM";
// two blanks; the name cut to 48 code points with "…"; " · " and `bot_text` for a bot event.
std::string event_label(const Event& event, std::string_view lang, std::string_view bot_text, WallTime now);

} // namespace qagenda
