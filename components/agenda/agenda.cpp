/*
 * Holds the meeting list behind one mutex and turns single events into tray text. A replacement
 * swaps the whole list and then signals the change, while readers get copies that stay valid after
 * the next replacement. Labels are built from such a copy and the caller's clock value, without
 * touching the shared state.
 */
#include "agenda/agenda.h"

#include <ctime>

namespace qagenda {

namespace {

constexpr std::size_t label_name_points = 48;

// Monday first.
constexpr std::string_view weekdays[5][7] = {
    {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"},
    {"T2", "T3", "T4", "T5", "T6", "T7", "CN"},
    {"月", "火", "水", "木", "金", "土", "日"},
    {"월", "화", "수", "목", "금", "토", "일"},
    {"周一", "周二", "周三", "周四", "周五", "周六", "周日"},
};

// The numbers are row indexes into weekdays, so both must change together.
std::size_t weekday_row(std::string_view lang) {
    if (lang == "vi") return 1;
    if (lang == "ja") return 2;
    if (lang == "ko") return 3;
    if (lang == "zh") return 4;
    return 0;
}

std::tm local_tm(WallTime t) {
    // Floor, unlike a plain cast, also rounds times before 1970 down: -0.5 s becomes -1.
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// The first `points` code points of UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_code_points(std::string_view text, std::size_t points) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The count is compared before it is raised, so the cut falls at the lead byte of code
        // point points + 1. A text of exactly that many points stays whole, and no character is
        // split.
        if (lead && seen++ == points) return {text.substr(0, i), true};
    }
    return {text, false};
}

} // namespace

WallTime system_wall_time() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void replace_agenda(AgendaState& state, std::vector<Event> events, std::uint32_t calendars) {
    std::vector<Event> old;
    {
        std::lock_guard lock(state.mutex);
        old.swap(state.events);
        state.events = std::move(events);
        state.calendars = calendars;
    }
    // Notifying after the unlock lets a woken listener read the agenda without waiting for this
    // thread.
    state.changed.notify();
    // `old` is freed after the unlock.
}

std::vector<Event> upcoming_events(AgendaState& state, std::size_t limit, WallTime now) {
    std::vector<Event> out;
    std::lock_guard lock(state.mutex);
    for (const auto& e : state.events) {
        if (out.size() >= limit) break;
        // Ended events are skipped without using up the limit, and one ending exactly now counts
        // as ended.
        if (e.end > now) out.push_back(e);
    }
    return out;
}

std::optional<std::uint32_t> connected_calendars(AgendaState& state) {
    std::lock_guard lock(state.mutex);
    return state.calendars;
}

std::string event_label(const Event& event, std::string_view lang, std::string_view bot_text, WallTime now) {
    std::string label;
    if (event.start <= now) {
        label = "\u2022";
    } else {
        std::tm start = local_tm(event.start);
        std::tm today = local_tm(now);
        char hm[8];
        std::strftime(hm, sizeof hm, "%H:%M", &start);
        // The day of the year alone would match the same day in another year.
        if (start.tm_year != today.tm_year || start.tm_yday != today.tm_yday) {
            // tm_wday starts at Sunday = 0 but the table at Monday: Sunday gives (0 + 6) % 7 = 6,
            // Monday 0.
            label = weekdays[weekday_row(lang)][(start.tm_wday + 6) % 7];
            label += ' ';
        }
        label += hm;
    }
    label += "  ";
    auto [name, cut] = first_code_points(event.name, label_name_points);
    label += name;
    if (cut) label += "\u2026";
    if (event.bot) {
        label += " \u00B7 ";
        label += bot_text;
    }
    return label;
}

} // namespace qagenda
