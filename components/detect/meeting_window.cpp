/*
 * Builds the result row of an inspection and recognises two things in accessibility data: a shared
 * screen and a Slack huddle. build_meeting_window settles the platform first, because the search
 * for a leave button depends on it; only that button makes the row a meeting, and only then are
 * the labels searched with match_screen_share_text. find_huddle_windows works apart from the rows.
 */
#include "detect/meeting_window.h"

#include <array>

#include "detect/known_apps.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {

namespace notes {
std::string slack_multiple(std::size_t huddles) {
    return "Slack exposed " + std::to_string(huddles) + " active Huddle windows; inspection is scoped to none";
}
std::string snapshot_incomplete() { return "AT-SPI tree snapshot was incomplete at depth 32 or 4000 nodes"; }
} // namespace notes

MeetingWindow build_meeting_window(std::string app_id, std::string process_name, std::uint32_t pid, bool inspected,
                                   std::optional<std::string> title, std::vector<AxNode> nodes,
                                   std::uint8_t platform_hint, std::vector<std::string> notes) {
    const auto derived = app_meeting_platform(app_id);
    const auto* known = find_known_app(app_id);
    const bool browser = known && known->is_browser;
    // Hints 0 to 6 are cast straight to the enum values of the same numbers; 7 and above derive
    // the platform, which for a browser is Web.
    MeetingPlatform platform = platform_hint >= derive_platform
                                   ? (browser ? MeetingPlatform::Web : derived)
                                   : static_cast<MeetingPlatform>(platform_hint);
    MeetingWindow row;
    // A browser keeps its kind even when the hint names a service, so a Meet call in a browser is
    // browser with platform GoogleMeet.
    row.app_kind = browser                            ? MeetingAppKind::browser
                   : platform == MeetingPlatform::Web ? MeetingAppKind::other
                                                      : MeetingAppKind::native;
    if (inspected) {
        for (const auto& node : nodes) {
            if (!is_leave_button(platform, node)) continue;
            row.is_meeting = true;
            // All nodes are searched again from the start, since a sharing label may come before
            // the leave button.
            for (const auto& other : nodes) {
                for (auto text : node_labels(other))
                    if (match_screen_share_text(text)) {
                        row.presenting = true;
                        break;
                    }
                if (row.presenting) break;
            }
            break;
        }
    }
    // The moves come last because app_id is still needed for the lookups above.
    row.app_id = std::move(app_id);
    row.process_name = std::move(process_name);
    row.notes = std::move(notes);
    row.title = std::move(title);
    row.pid = pid;
    row.inspected = inspected;
    row.platform = platform;
    return row;
}

bool match_screen_share_text(std::string_view text) {
    auto t = to_lower_full(qtext::trim_white_space(text));
    // The typographic apostrophe becomes a plain one, so that the phrases below match both
    // spellings.
    for (std::size_t at; (at = t.find("\xE2\x80\x99")) != std::string::npos;) t.replace(at, 3, "'");
    // The suffix is 10 bytes long, so "ann's screen, selected" is judged as "ann's screen".
    if (std::string_view(t).ends_with(", selected")) t.resize(t.size() - 10);
    if (t.empty() || t.size() > 160) return false;
    const std::string_view s = t;
    const bool viewing = s.starts_with("you are viewing") || s.starts_with("you're viewing");
    // These openings mark the user's own sharing or a command: "Share Ann's screen" is refused
    // although it ends like a match. The viewing phrases begin with "you" as well, so they are
    // exempt: "You are viewing Ann's screen" passes.
    if (!viewing) {
        for (std::string_view prefix : {"you are ", "you're ", "stop ", "share ", "present "})
            if (s.starts_with(prefix)) return false;
    }
    auto has = [&](std::string_view part) { return s.find(part) != std::string_view::npos; };
    return has(" is presenting") || has(" is sharing") || has(" is screen sharing") || s.ends_with("(presentation)") ||
           (has("viewing") && has("'s screen")) || s.ends_with("'s screen");
}

std::vector<HuddleWindow> find_huddle_windows(std::vector<WindowSnapshot> snapshots) {
    std::vector<HuddleWindow> found;
    for (auto& snapshot : snapshots) {
        if (!snapshot.complete) continue;
        auto huddle = slack_huddle_channel(snapshot_ax_nodes(snapshot.nodes));
        // The nodes are moved out only after the channel has been read from them.
        if (huddle) found.push_back({std::move(*huddle), std::move(snapshot.nodes)});
    }
    return found;
}

} // namespace detect
