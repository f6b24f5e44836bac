// The detection state: which meeting applications use the microphone now, which the user
// snoozed, a generation counter that changes whenever applications become active or stop,
// and the quiet deadline after the user kept a note running. One instance per process; all
// fields behind one mutex, so every member may be called from any thread. No member holds
// the lock while calling out, except on_mic_started's `is_ignored`, which runs under it (lock
// order: this state, then the settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/installed_app.h"
#include "detect/meeting_apps.h"

namespace detect {

inline constexpr std::chrono::seconds snooze_duration{1800};
inline constexpr std::chrono::seconds end_quiet_duration{600};
inline constexpr std::size_t recent_mic_apps_limit = 8;

class DetectState {
public:
    using Clock = std::chrono::steady_clock;

    struct StartedApp {
        std::string id;
        std::string name; // display name from meeting_app_name
        friend bool operator==(const StartedApp&, const StartedApp&) = default;
    };
    struct MicStartedOutcome {
        std::vector<StartedApp> started;         // new active meeting applications, report order
        std::vector<std::string> other_mic_apps; // microphone users that are no meeting apps
    };

    // Applications started using the microphone: ignored ones are skipped, meeting
    // applications not yet active become active (one generation step for the whole event, and
    // the quiet deadline ends), the rest are handed back to be remembered.
    MicStartedOutcome on_mic_started(std::span<const InstalledApp> apps,
                                     std::span<const AppRef> custom,
                                     const std::function<bool(std::string_view id)>& is_ignored,
                                     Clock::time_point now = Clock::now());

    // Applications stopped using the microphone. Gives the generation to hand to the
    // meeting-end check when this removed the last active meeting application.
    std::optional<std::uint64_t> on_mic_stopped(std::span<const InstalledApp> apps);

    // Whether any meeting application is active.
    bool meeting_app_active() const;

    // The decision stays silent for `id` for the snooze duration.
    void snooze_meeting_app(std::string_view id, Clock::time_point now = Clock::now());
    // Snoozes every active application and ends the quiet deadline (a recording was stopped).
    void snooze_active_apps(Clock::time_point now = Clock::now());
    // No end card for the quiet duration (the user kept the note running).
    void hold_end_check(Clock::time_point now = Clock::now());

    // The decision for `id` goes on: it is still active and not snoozed.
    bool may_decide(std::string_view id, Clock::time_point now = Clock::now()) const;
    // The end check waiting since `expected` may raise its card: nothing became active or
    // stopped meanwhile, none is active and no quiet deadline holds.
    bool may_raise_end_card(std::uint64_t expected, Clock::time_point now = Clock::now()) const;

    std::uint64_t generation() const;

private:
    struct ActiveMeetingApp {
        std::string name;
        Clock::time_point since;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <class T>
    using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

    mutable std::mutex m_mutex;
    TextMap<ActiveMeetingApp> m_active_apps; // ids compared exactly
    TextMap<Clock::time_point> m_snoozed_until; // entries stay; expired ones no longer count
    std::uint64_t m_generation = 0;
    std::optional<Clock::time_point> m_end_quiet_until;
};

// Of the non-meeting microphone users of one event, those worth remembering: not empty, not
// the program itself (ASCII case ignored), not beginning with "com.apple." or "/".
std::vector<std::string> select_mic_apps_to_remember(std::span<const std::string> ids,
                                                     std::string_view own_id);

// Puts each id at the front of the recent list in turn (so the last comes first), dropping
// older entries equal to it when ASCII case is ignored, and keeps at most eight.
void push_recent_mic_apps(std::vector<std::string>& recent, std::span<const std::string> ids);

} // namespace detect
