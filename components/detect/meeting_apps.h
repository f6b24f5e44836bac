// Which applications hold meetings: the fixed catalogue of meeting applications, the fixed
// list of browsers, the user's own additions, and what is built on them (display names,
// candidates the user could add, cleaned window titles). Application ids are compared
// ignoring ASCII letter case; an id that matches nothing gets a second chance through the
// known applications' Linux names ("zoom", "firefox-esr"). Everything here is pure except
// list_meeting_app_candidates without an explicit list, which reads desktop entries (blocking
// file reads). Any thread.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/installed_app.h"

namespace detect {

struct MeetingAppEntry {
    std::string_view id;
    std::string_view name;
};

// The catalogue (30 rows) and the browser ids (13), in their fixed order.
std::span<const MeetingAppEntry> meeting_app_catalogue();
std::span<const std::string_view> browser_app_ids();

// A user-added application as these functions read it. The settings record keeps its own
// type; app_refs() views a list of it (any record with `id` and `name` texts) without
// copying the texts.
struct AppRef {
    std::string_view id;
    std::string_view name;
};

template <class R>
concept IdNameRange = requires(const R& apps) {
    { std::string_view(apps.begin()->id) };
    { std::string_view(apps.begin()->name) };
    apps.end();
};

template <IdNameRange R>
std::vector<AppRef> app_refs(const R& apps) {
    std::vector<AppRef> refs;
    for (const auto& app : apps)
        refs.push_back(AppRef{app.id, app.name});
    return refs;
}
// The views would outlive a temporary list.
template <IdNameRange R>
std::vector<AppRef> app_refs(const R&& apps) = delete;

bool is_browser_app(std::string_view id);

// The name to show when the application counts as a meeting application (catalogue first,
// then browsers, then the user's additions), else nothing.
std::optional<std::string> meeting_app_name(const InstalledApp& app, std::span<const AppRef> custom);

struct MeetingAppCandidate {
    std::string id;
    std::string name;
    bool recent = false; // among the recent microphone users

    friend bool operator==(const MeetingAppCandidate&, const MeetingAppCandidate&) = default;
};

// Installed applications the user could add as meeting applications: recent microphone users
// first (in the recent list's order), then by lower-cased name.
std::vector<MeetingAppCandidate> list_meeting_app_candidates(std::span<const InstalledApp> installed,
                                                             std::span<const AppRef> custom,
                                                             std::span<const std::string> recent,
                                                             std::string_view own_id);
// The same over list_installed_apps().
std::vector<MeetingAppCandidate> list_meeting_app_candidates(std::span<const AppRef> custom,
                                                             std::span<const std::string> recent,
                                                             std::string_view own_id);

// The meeting title in a browser or meeting window title, or nothing when the title says
// nothing beyond the service's own name or a bare meeting code.
std::optional<std::string> strip_browser_title_suffix(const std::optional<std::string>& title);

} // namespace detect
