/*
 * Recognises a running call from the labels, roles, state and size of accessibility nodes. The
 * single-node tests combine a platform's constant phrase list with small role and state checks.
 * shows_active_call joins such tests over the nodes of one window by a rule per platform, and
 * native_meeting_windows applies it to each complete snapshot and keeps the windows that pass.
 * Phrases must be stored trimmed and in lower case, because labels are brought to that form before
 * the comparison.
 */
#include "detect/meeting_controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {

namespace {

using Phrases = std::span<const std::string_view>;

// Includes the bare "leave", which shows_active_call accepts for Zoom only together with a meeting
// window.
constexpr std::string_view zoom_leave[] = {"leave", "end meeting", "leave meeting"};
constexpr std::string_view meet_leave[] = {"leave call"};
constexpr std::string_view teams_leave[] = {"hang up"};
constexpr std::string_view slack_leave[] = {"end huddle", "leave huddle"};
constexpr std::string_view webex_leave[] = {"end meeting", "leave meeting", "leave meeting or end meeting for everyone"};

constexpr std::string_view zoom_controls[] = {"end meeting", "leave meeting", "mute my audio", "unmute my audio"};
constexpr std::string_view meet_controls[] = {"leave call",      "present now",        "turn on camera",
                                              "turn off camera", "turn on microphone", "turn off microphone"};
constexpr std::string_view teams_controls[] = {"hang up", "turn camera on", "turn camera off", "mute microphone",
                                               "unmute microphone"};
constexpr std::string_view slack_controls[] = {"leave huddle"};
constexpr std::string_view discord_controls[] = {"disconnect"};
constexpr std::string_view webex_controls[] = {"mute me", "unmute me", "end meeting", "leave meeting",
                                               "leave meeting or end meeting for everyone"};

constexpr std::string_view bare_leave[] = {"leave"};
constexpr std::string_view leave_huddle[] = {"leave huddle"};
constexpr std::string_view teams_panels[] = {"meeting chat", "meeting controls", "calling controls"};
constexpr std::string_view voice_connected[] = {"voice connected"};

// An empty list matches no label, so is_leave_button is false for Discord and Web whatever the
// node holds. The spans refer to constant arrays and stay valid.
Phrases leave_phrases(MeetingPlatform platform) {
    switch (platform) {
    case MeetingPlatform::Zoom: return zoom_leave;
    case MeetingPlatform::GoogleMeet: return meet_leave;
    case MeetingPlatform::Teams: return teams_leave;
    case MeetingPlatform::Slack: return slack_leave;
    case MeetingPlatform::Webex: return webex_leave;
    case MeetingPlatform::Discord:
    case MeetingPlatform::Web: return {};
    }
    return {};
}

Phrases call_control_phrases(MeetingPlatform platform) {
    switch (platform) {
    case MeetingPlatform::Zoom: return zoom_controls;
    case MeetingPlatform::GoogleMeet: return meet_controls;
    case MeetingPlatform::Teams: return teams_controls;
    case MeetingPlatform::Slack: return slack_controls;
    case MeetingPlatform::Discord: return discord_controls;
    case MeetingPlatform::Webex: return webex_controls;
    case MeetingPlatform::Web: return {};
    }
    return {};
}

std::string normalised(std::string_view label) { return ascii_lower(qtext::trim_white_space(label)); }

bool role_in(const AxNode& node, std::initializer_list<std::string_view> roles) {
    return node.role && std::ranges::find(roles, std::string_view(*node.role)) != roles.end();
}
bool control_role(const AxNode& node) { return role_in(node, {"AXButton", "AXMenuItem", "AXPopUpButton"}); }
bool narrow_control_role(const AxNode& node) { return role_in(node, {"AXButton", "AXMenuItem"}); }
// An unreported state counts as usable; only an explicit false rejects the node.
bool not_disabled(const AxNode& node) { return !node.enabled || *node.enabled; }
// Unlike the enabled state, a missing frame counts against the node. Only the size is looked at,
// not the position.
bool on_screen(const AxNode& node) { return node.frame && node.frame->width > 0 && node.frame->height > 0; }

// One matching label is enough, but it must match whole: " Leave " equals the phrase "leave",
// while "Leave call" does not.
bool has_label(const AxNode& node, Phrases phrases) {
    for (auto label : node_labels(node)) {
        const auto l = normalised(label);
        if (std::ranges::find(phrases, std::string_view(l)) != phrases.end()) return true;
    }
    return false;
}

bool any_node(std::span<const AxNode> nodes, auto&& test) { return std::ranges::any_of(nodes, test); }

} // namespace

bool is_meeting_window(const AxNode& node) {
    if (!node.role || *node.role != "AXWindow") return false;
    // A missing name is treated as an empty one and fails both tests. "Meeting notes" fails too,
    // since the bare word must be the whole name.
    const auto name = to_lower_full(node.name ? std::string_view(*node.name) : std::string_view());
    return name.find("zoom meeting") != std::string::npos || qtext::trim_white_space(name) == "meeting";
}

bool is_leave_button(MeetingPlatform platform, const AxNode& node) {
    if (!control_role(node) || !not_disabled(node) || !on_screen(node)) return false;
    return has_label(node, leave_phrases(platform));
}

bool is_leave_control(MeetingPlatform platform, const AxNode& node) {
    if (is_leave_button(platform, node)) return true;
    // The bare "leave" stays out of teams_leave because shows_active_call takes a Teams hit from
    // is_leave_button as enough by itself, while a bare "leave" there also needs a meeting panel.
    return platform == MeetingPlatform::Teams && control_role(node) && not_disabled(node) && on_screen(node) &&
           has_label(node, bare_leave);
}

bool is_call_control(MeetingPlatform platform, const AxNode& node) {
    if (!control_role(node) || !not_disabled(node)) return false;
    return has_label(node, call_control_phrases(platform));
}

std::optional<HuddleChannel> slack_huddle_channel(std::span<const AxNode> nodes) {
    // Without this gate, any label that merely mentions "huddle in " would count as a running
    // huddle.
    const bool gate = any_node(nodes, [](const AxNode& n) {
        return narrow_control_role(n) && not_disabled(n) && has_label(n, leave_huddle);
    });
    if (!gate) return std::nullopt;
    static constexpr std::string_view marker = "huddle in ";
    static constexpr std::array<std::string_view, 4> endings = {" (private channel)", " - slack", " | slack",
                                                                " \xE2\x80\x94 slack"};
    for (const auto& node : nodes) {
        for (auto label : node_labels(node)) {
            const auto t = qtext::trim_white_space(label);
            // ASCII lower-casing keeps the byte length, so a position found in l also fits t,
            // which still has the original letters. Full Unicode lower-casing can change lengths
            // and would break that.
            const auto l = ascii_lower(t);
            const auto at = l.find(marker);
            if (at == std::string::npos) continue;
            // In "Huddle in #design - Slack" the marker takes 10 bytes, so r starts as "#design -
            // Slack"; the ending " - slack" then takes off 8 and leaves "#design".
            auto r = qtext::trim_white_space(t.substr(at + marker.size()));
            if (r.empty()) continue;
            const auto rl = ascii_lower(r);
            for (auto ending : endings)
                if (std::string_view(rl).ends_with(ending)) {
                    r.remove_suffix(ending.size());
                    break;
                }
            r = qtext::trim_white_space(r);
            if (r.empty()) continue;
            return HuddleChannel{std::string(label), std::string(r)};
        }
    }
    return std::nullopt;
}

std::vector<AxNode> snapshot_ax_nodes(std::span<const AtspiNode> entries) {
    std::vector<AxNode> nodes;
    nodes.reserve(entries.size());
    for (const auto& entry : entries) nodes.push_back(entry.node);
    return nodes;
}

// Pass the nodes of one window only: the Zoom and Teams rules pair two nodes, and mixed windows
// could supply one half each.
bool shows_active_call(MeetingPlatform platform, std::span<const AxNode> nodes) {
    auto leave = [platform](const AxNode& n) { return is_leave_button(platform, n); };
    switch (platform) {
    case MeetingPlatform::Zoom: return any_node(nodes, is_meeting_window) && any_node(nodes, leave);
    case MeetingPlatform::Teams:
        if (any_node(nodes, leave)) return true;
        // Different nodes may meet the two halves, and the panel label counts whatever its node's
        // role, state or size.
        return any_node(nodes,
                        [](const AxNode& n) {
                            return narrow_control_role(n) && not_disabled(n) && on_screen(n) && has_label(n, bare_leave);
                        }) &&
               any_node(nodes, [](const AxNode& n) {
                   return has_label(n, teams_panels);
               });
    // A huddle counts only when its channel can be read; the "leave huddle" control alone is not
    // enough.
    case MeetingPlatform::Slack: return slack_huddle_channel(nodes).has_value();
    case MeetingPlatform::Discord:
        return any_node(nodes, [](const AxNode& n) { return has_label(n, voice_connected); });
    case MeetingPlatform::Webex: return any_node(nodes, leave);
    case MeetingPlatform::GoogleMeet:
    case MeetingPlatform::Web: return false;
    }
    return false;
}

std::vector<NativeMeetingWindow> native_meeting_windows(std::vector<WindowSnapshot> snapshots,
                                                        MeetingPlatform platform) {
    std::vector<NativeMeetingWindow> found;
    for (auto& snapshot : snapshots) {
        // A walk that hit its limits may lack nodes the rules look for, so such a window is left
        // out rather than judged.
        if (!snapshot.complete) continue;
        auto nodes = snapshot_ax_nodes(snapshot.nodes);
        if (!shows_active_call(platform, nodes)) continue;
        // The nodes were copied out of the snapshot above, so moving the original list now leaves
        // both lists of the result filled.
        found.push_back({std::move(nodes), std::move(snapshot.title), std::move(snapshot.nodes)});
    }
    return found;
}

} // namespace detect
