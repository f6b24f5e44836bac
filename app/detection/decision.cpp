/*
 * Turns a microphone start into a recording note, a start card or nothing, and the last
 * application's stop into an end card or nothing. Both thread bodies wait first and check the
 * state afterwards, so what changed during the wait counts. A start decision then reads the
 * windows for a display name and title, and uses that name to look for a joined or scheduled
 * meeting. The agenda and the settings are each locked only briefly, never across a wait or a call
 * to the services.
 */
#include "detection/decision.h"

#include <algorithm>
#include <vector>

#include "core/app_state.h"
#include "detection/meeting_services.h"
#include "core/ui_text.h"
#include "detect/detect_state.h"
#include "detect/meeting_apps.h"
#include "detect/meeting_platform.h"
#include "detect/meeting_url.h"
#include "detect/unicode_text.h"
#include "detect/meeting_window.h"
#include "log/log.h"

namespace quelto {

std::chrono::seconds detect_delay(std::uint32_t setting_secs) {
    // Examples: 0 gives 1 second, 45 stays 45, and 300 is cut to 120.
    if (setting_secs == 0) return std::chrono::seconds(1);
    return std::min<std::chrono::seconds>(std::chrono::seconds(setting_secs), max_detect_delay);
}

std::optional<std::string_view> platform_key(std::string_view display_name) {
    // The order matters, because the first needle found wins: "Zoom Meeting" contains both "zoom"
    // and "meet" and must give "zoom".
    static constexpr std::pair<std::string_view, std::string_view> keys[] = {
        {"zoom", "zoom"}, {"teams", "teams"}, {"meet", "google_meet"}};
    auto lower = detect::to_lower_full(display_name);
    for (auto [needle, key] : keys)
        if (lower.find(needle) != std::string::npos) return key;
    return std::nullopt;
}

CurrentMeeting current_meeting_for_app(qagenda::AgendaState& agenda, std::string_view display, qrt::Instant now,
                                       qagenda::WallTime wall_now) {
    // Held until the return, since the candidates are pointers into agenda.events and the match is
    // copied out last.
    std::lock_guard lock(agenda.mutex);
    // Both fields are emptied before the validity test, so a joined meeting serves one decision at
    // most and an expired one is dropped here.
    auto joined = std::exchange(agenda.joined, std::nullopt);
    auto until = std::exchange(agenda.joined_until, std::nullopt);
    if (joined && until && now < *until) return {CurrentMeeting::Kind::joined, std::move(joined)};

    std::vector<const qagenda::Event*> candidates;
    // Both ends are inclusive: with the 600-second lead, an event from 10:00 to 10:30 is a
    // candidate from 09:50 through 10:30.
    for (const auto& event : agenda.events)
        if (event.start - agenda_lead <= wall_now && wall_now <= event.end) candidates.push_back(&event);
    const qagenda::Event* match = nullptr;
    // A recognised platform must match the event's own, even when only one event is running; with
    // several matches the first in agenda order wins. An unrecognised name says nothing about the
    // platform, so an event is taken only when it is the sole candidate.
    if (auto key = platform_key(display)) {
        auto hit = std::find_if(candidates.begin(), candidates.end(),
                                [&](const qagenda::Event* e) { return e->platform == *key; });
        if (hit != candidates.end()) match = *hit;
    } else if (candidates.size() == 1) {
        match = candidates.front();
    }
    if (!match) return {};
    return {CurrentMeeting::Kind::agenda, *match};
}

namespace {

// What the decision goes on with: the name shown on the card and matched against the agenda, and
// the window's title if there is one.
struct Windows {
    std::string display;
    std::optional<std::string> title;
};

bool is_browser_meeting(const detect::MeetingWindow& r) {
    return r.is_meeting && r.app_kind == detect::MeetingAppKind::browser;
}

// A browser row read too early (its page not filled in yet) or cut short by the walk.
bool unfinished_browser_row(const detect::MeetingWindow& r) {
    static const std::string incomplete = detect::notes::snapshot_incomplete();
    return r.app_kind == detect::MeetingAppKind::browser &&
           std::ranges::any_of(r.notes, [](const std::string& note) {
               return note == detect::notes::browser_unfinished || note == incomplete;
           });
}

std::string joined_notes(const std::vector<detect::MeetingWindow>& rows) {
    std::string all;
    for (const auto& r : rows)
        if (r.app_kind == detect::MeetingAppKind::browser)
            for (const auto& note : r.notes) all += (all.empty() ? "" : "; ") + note;
    return all;
}

// The display name and meeting title from the application's windows; none when a browser's
// readable windows show no meeting, or when the detection stopped meanwhile.
std::optional<Windows> look_at_windows(const MeetingServices& services, const DetectionEnv& env,
                                       const std::string& id, const std::string& name) {
    auto rows = services.inspect_meetings();
    if (detect::is_browser_app(id)) {
        // Firefox fills its tree only once a reader asks, so the first reading can miss a call
        // that the next one shows.
        const auto until = env.clock->now() + browser_recheck_window;
        // Reads again only while no meeting is found and some browser row is unfinished. The next
        // pause must fit in the window: if inspections took no time, there would be re-reads at 1,
        // 2, 3, 4 and 5 seconds.
        while (std::none_of(rows.begin(), rows.end(), is_browser_meeting) &&
               std::any_of(rows.begin(), rows.end(), unfinished_browser_row) &&
               env.clock->now() + browser_recheck_interval <= until) {
            if (!env.sleep(browser_recheck_interval)) return std::nullopt;
            rows = services.inspect_meetings();
        }
        // Also true when there are no rows at all. Nothing could be read, which does not rule out
        // a meeting, so the decision continues under the application's name without a title.
        if (std::none_of(rows.begin(), rows.end(), [](const auto& r) { return r.inspected; })) {
            qlog::info(detection_log_target, msg_browser_not_on_bus,
                       {{"app", id}, {"notes", joined_notes(rows)}, {"hint", hint_restart_browser}});
            return Windows{name, std::nullopt};
        }
        auto row = std::find_if(rows.begin(), rows.end(), is_browser_meeting);
        if (row == rows.end()) {
            qlog::info(detection_log_target, msg_browser_no_meeting, {{"app", id}, {"notes", joined_notes(rows)}});
            return std::nullopt;
        }
        // The platform's name replaces the browser's, so that platform_key can match the call to
        // an agenda event.
        return Windows{std::string(detect::platform_display_name(row->platform)),
                       detect::strip_browser_title_suffix(row->title)};
    }
    auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
        return r.is_meeting && r.app_kind == detect::MeetingAppKind::native;
    });
    // A native application needs no meeting window to go on; without one only the title is
    // missing.
    return Windows{name, row == rows.end() ? std::nullopt : detect::strip_browser_title_suffix(row->title)};
}

} // namespace

void decide_on_mic_start(const DetectionEnv& env, const std::string& id, const std::string& name) {
    const auto& state = env.state;
    // The settings lock is a temporary released at the end of this statement, so it is not held
    // during the sleep.
    auto delay = detect_delay(state->settings_state.lock()->detect_delay_secs);
    if (!env.sleep(delay)) return;
    if (env.recording()) return;
    bool detect_meetings, auto_notes;
    {
        // Both switches are copied under one lock, so they belong to the same state of the
        // settings.
        auto settings = state->settings_state.lock();
        detect_meetings = settings->detect_meetings;
        auto_notes = settings->auto_notes;
    }
    if (!detect_meetings && !auto_notes) return;
    if (!env.detect->may_decide(id, env.clock->now())) return;

    const auto& services = env.services;
    auto windows = look_at_windows(*services, env, id, name);
    // An inspection cut short by the quit says nothing: no outcome.
    if (!windows || env.stop.is_cancelled()) return;

    // Comes after the window check because it uses up the joined meeting: a browser showing no
    // meeting returns earlier and leaves it in place.
    auto meeting = current_meeting_for_app(*env.agenda, windows->display, env.clock->now(), env.wall());
    const bool browser = detect::is_browser_app(id);
    if (meeting.kind == CurrentMeeting::Kind::joined) {
        // A joined meeting starts its note whatever auto_notes says, in a browser too; one with
        // the bot set ends the decision with no note and no card.
        if (!meeting.event->bot) services->start_recording_note(meeting.event->name);
        return;
    }
    // For a browser an agenda match is not used: it falls through to the card below, which carries
    // the window's title.
    if (meeting.kind == CurrentMeeting::Kind::agenda && !browser) {
        const auto& event = *meeting.event;
        if (event.bot) return;
        if (auto_notes) {
            services->start_recording_note(event.name);
        } else if (detect_meetings) {
            auto link = event.url.empty() ? std::nullopt : detect::parse_meeting_url(event.url);
            services->show_start_card(id, windows->display, event.name, std::move(link), false);
        }
        return;
    }
    // Reached with auto_notes alone when no meeting matched, and then nothing is shown.
    if (!detect_meetings) return;
    // The permission is probed only for browsers.
    const bool ask_access = browser && !services->accessibility_granted();
    services->show_start_card(id, windows->display, windows->title, std::nullopt, ask_access);
}

void check_meeting_end(const DetectionEnv& env, std::uint64_t expected) {
    if (!env.sleep(end_check_delay)) return;
    if (!env.recording()) return;
    // The generation was taken before the wait, so the detection state can compare it with what
    // has happened since.
    if (!env.detect->may_raise_end_card(expected, env.clock->now())) return;
    env.services->show_end_card(ui_language(*env.state), end_card_countdown_secs);
}

} // namespace quelto
