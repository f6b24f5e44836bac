// What the meeting detection calls in other parts of the program: the accessibility
// inspection, the meeting cards, a new recording note and the permission probe. The assembly
// fills the hooks in once and hands the record to the detection when it starts it; an empty
// hook answers as nothing would (no rows, no card, no note, access granted). Every call comes
// from a detection thread, never from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detect/meeting_window.h"

namespace quelto {

struct MeetingServices {
    // One inspection of the running meeting applications and browsers; blocks until it is
    // done. A stopped inspection worker throws.
    std::function<std::vector<detect::MeetingWindow>()> inspect_meetings_hook;
    // The "start" card for the application, with an optional meeting title, an optional link
    // for the service's bot and the request for accessibility access.
    std::function<void(const std::string& app_id, const std::string& app_name, std::optional<std::string> title,
                       std::optional<std::string> bot_link, bool ask_access)>
        show_start_card_hook;
    // The "end" card with its countdown, in the interface language; it takes the next card number.
    std::function<void(std::string language, std::uint32_t countdown_secs)> show_end_card_hook;
    // Shows the main window and opens a new recording note with the title.
    std::function<void(const std::optional<std::string>& title)> start_recording_note_hook;
    // The permission probe's answer for accessibility.
    std::function<bool()> accessibility_granted_hook;

    std::vector<detect::MeetingWindow> inspect_meetings() const {
        return inspect_meetings_hook ? inspect_meetings_hook() : std::vector<detect::MeetingWindow>{};
    }
    void show_start_card(const std::string& app_id, const std::string& app_name, std::optional<std::string> title,
                         std::optional<std::string> bot_link, bool ask_access) const {
        if (show_start_card_hook)
            show_start_card_hook(app_id, app_name, std::move(title), std::move(bot_link), ask_access);
    }
    void show_end_card(std::string language, std::uint32_t countdown_secs) const {
        if (show_end_card_hook) show_end_card_hook(std::move(language), countdown_secs);
    }
    void start_recording_note(const std::optional<std::string>& title) const {
        if (start_recording_note_hook) start_recording_note_hook(title);
    }
    bool accessibility_granted() const { return !accessibility_granted_hook || accessibility_granted_hook(); }
};

} // namespace quelto
