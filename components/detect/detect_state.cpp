/*
 * Tracks which meeting applications hold the microphone and tells whether a decision begun on an
 * earlier event still stands. on_mic_stopped hands out the generation, and the caller gives it
 * back to may_raise_end_card after waiting; a different number then means that applications came
 * or went. The two list functions at the end work on their arguments alone and take no lock.
 */
#include "detect/detect_state.h"

#include <algorithm>

#include "detect/unicode_text.h"

namespace detect {

DetectState::MicStartedOutcome
DetectState::on_mic_started(std::span<const InstalledApp> apps, std::span<const AppRef> custom,
                            const std::function<bool(std::string_view id)>& is_ignored,
                            Clock::time_point now) {
    MicStartedOutcome outcome;
    std::lock_guard lock(m_mutex);
    for (const auto& app : apps) {
        // An ignored application enters neither list of the outcome, so it is not offered for
        // remembering either.
        if (is_ignored && is_ignored(app.id))
            continue;
        auto name = meeting_app_name(app, custom);
        if (!name) {
            outcome.other_mic_apps.push_back(app.id);
            continue;
        }
        // A repeated start keeps the first start time and does not by itself step the generation.
        if (m_active_apps.contains(app.id))
            continue;
        // The name is copied here because the next line moves it away; the two lines cannot change
        // places.
        m_active_apps.emplace(app.id, ActiveMeetingApp{*name, now});
        outcome.started.push_back(StartedApp{app.id, std::move(*name)});
    }
    if (!outcome.started.empty()) {
        ++m_generation;
        m_end_quiet_until.reset();
    }
    return outcome;
}

std::optional<std::uint64_t> DetectState::on_mic_stopped(std::span<const InstalledApp> apps) {
    std::lock_guard lock(m_mutex);
    const auto before = m_active_apps.size();
    for (const auto& app : apps)
        m_active_apps.erase(app.id);
    if (m_active_apps.size() != before)
        ++m_generation;
    // The test of before keeps a stop report from starting an end check when nothing was active.
    // With two active applications, stopping one returns nothing and stopping the other returns
    // the new generation.
    if (m_active_apps.empty() && before != 0)
        return m_generation;
    return std::nullopt;
}

bool DetectState::meeting_app_active() const {
    std::lock_guard lock(m_mutex);
    return !m_active_apps.empty();
}

void DetectState::snooze_meeting_app(std::string_view id, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_snoozed_until.insert_or_assign(std::string(id), now + snooze_duration);
}

void DetectState::snooze_active_apps(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, app] : m_active_apps)
        m_snoozed_until.insert_or_assign(id, now + snooze_duration);
    m_end_quiet_until.reset();
}

void DetectState::hold_end_check(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_end_quiet_until = now + end_quiet_duration;
}

bool DetectState::may_decide(std::string_view id, Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    if (m_active_apps.find(id) == m_active_apps.end())
        return false;
    const auto snoozed = m_snoozed_until.find(id);
    // The snooze is over at its deadline itself: set at second 0, it blocks at 1799 and no longer
    // at 1800.
    return snoozed == m_snoozed_until.end() || snoozed->second <= now;
}

bool DetectState::may_raise_end_card(std::uint64_t expected, Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    // The generation catches an application that started and stopped during the wait, when the map
    // is empty again.
    if (m_generation != expected || !m_active_apps.empty())
        return false;
    return !(m_end_quiet_until && now < *m_end_quiet_until);
}

std::uint64_t DetectState::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::vector<std::string> select_mic_apps_to_remember(std::span<const std::string> ids,
                                                     std::string_view own_id) {
    std::vector<std::string> selected;
    for (const auto& id : ids) {
        if (id.empty() || ascii_iequal(id, own_id) || id.starts_with("com.apple.") ||
            id.starts_with('/'))
            continue;
        selected.push_back(id);
    }
    return selected;
}

void push_recent_mic_apps(std::vector<std::string>& recent, std::span<const std::string> ids) {
    for (const auto& id : ids) {
        // Erasing before inserting moves a known id to the front in its newest spelling: a, b, c
        // with C then b reported becomes b, C, a.
        std::erase_if(recent, [&](const std::string& entry) { return ascii_iequal(entry, id); });
        recent.insert(recent.begin(), id);
    }
    if (recent.size() > recent_mic_apps_limit)
        recent.resize(recent_mic_apps_limit);
}

} // namespace detect
