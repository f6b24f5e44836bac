/*
 * Picks the one window of an application that stands for a meeting, or none with a note saying
 * why. scope_meeting_window chooses the Slack, native or browser rules from the app id; each takes
 * the snapshots over and returns a settled ScopedWindow only for exactly one qualifying window.
 * The browser rules weigh the page address, platform keywords and call controls against each
 * other, and shown_web_area decides which page they and page_address look at. A default
 * ScopedWindow means not settled.
 */
#include "detect/window_scoping.h"

#include <algorithm>

#include "detect/known_apps.h"
#include "detect/meeting_window.h"
#include "detect/platform_texts.h"
#include "detect/unicode_text.h"

namespace detect {

namespace {

bool is_web_area(const AxNode& node) { return node.role && *node.role == "AXWebArea"; }

// A missing frame, a zero size and a size of -1 all count as not placed.
bool placed(const AxNode& node) { return node.frame && node.frame->width > 0 && node.frame->height > 0; }

// The page a browser window shows: its first web area placed on screen, else its first web
// area. A page the browser keeps hidden in the same window (Firefox's preloaded new tab) has
// no place on screen and so never stands for the window.
std::optional<std::size_t> shown_web_area(const std::vector<AtspiNode>& entries) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_web_area(entries[i].node)) continue;
        if (placed(entries[i].node)) return i;
        // Only remembered, since a placed web area may still follow.
        if (!first) first = i;
    }
    return first;
}

bool is_address(const std::optional<std::string>& text) {
    return text && text->size() >= 4 && text->starts_with("http");
}

// Whether the window's page was read before the browser had filled it in: no page name yet,
// still loading, or controls without a place (extents of -1).
bool unfinished(const std::vector<AtspiNode>& entries, std::optional<std::size_t> web_area) {
    if (!web_area) return false;
    const auto& page = entries[*web_area].node;
    if (!page.name || page.busy) return true;
    return std::ranges::any_of(entries, [](const AtspiNode& e) {
        const auto& n = e.node;
        const bool control = n.role && (*n.role == "AXButton" || *n.role == "AXMenuItem");
        // Zero is left out: a control scrolled out of view has size 0 in a page that is filled in.
        return control && n.frame && (n.frame->width < 0 || n.frame->height < 0);
    });
}

// A browser window that passed the rules, with its nodes and title moved out of the loop. Its
// platform is never Web, which browser_rules uses to mean no meeting.
struct BrowserCandidate {
    std::vector<AxNode> nodes;
    std::optional<std::string> title;
    MeetingPlatform platform;
};

bool shows_control(MeetingPlatform platform, const std::vector<AxNode>& nodes) {
    return std::ranges::any_of(nodes, [platform](const AxNode& n) {
        return is_call_control(platform, n) || is_leave_control(platform, n);
    });
}

ScopedWindow slack_rules(std::vector<WindowSnapshot> snapshots, std::vector<std::string>& notes) {
    auto huddles = find_huddle_windows(std::move(snapshots));
    if (huddles.empty()) {
        notes.emplace_back(notes::slack_none);
        return {};
    }
    if (huddles.size() > 1) {
        notes.push_back(notes::slack_multiple(huddles.size()));
        return {};
    }
    auto& huddle = huddles.front();
    // The title is the huddle's channel, not the window's own title.
    return ScopedWindow{std::move(huddle.huddle.channel), snapshot_ax_nodes(huddle.snapshot_nodes), derive_platform,
                        true};
}

ScopedWindow native_rules(MeetingPlatform platform, std::vector<WindowSnapshot> snapshots,
                          std::vector<std::string>& notes) {
    auto windows = native_meeting_windows(std::move(snapshots), platform);
    if (windows.empty()) {
        notes.emplace_back(notes::native_none);
        return {};
    }
    if (windows.size() > 1) {
        notes.emplace_back(notes::native_multiple);
        return {};
    }
    return ScopedWindow{std::move(windows.front().title), std::move(windows.front().nodes),
                        static_cast<std::uint8_t>(platform), true};
}

ScopedWindow browser_rules(std::vector<WindowSnapshot> snapshots, std::vector<std::string>& notes) {
    std::vector<BrowserCandidate> candidates;
    bool ambiguous = false;
    bool any_unfinished = false;
    for (auto& snapshot : snapshots) {
        auto nodes = snapshot_ax_nodes(snapshot.nodes);
        const auto address = page_address(snapshot.nodes);
        const auto shown = shown_web_area(snapshot.nodes);
        any_unfinished = any_unfinished || unfinished(snapshot.nodes, shown);
        // The index was found in snapshot.nodes, so this relies on snapshot_ax_nodes giving one
        // node per entry in the same order.
        const auto web_area = shown ? nodes.begin() + static_cast<std::ptrdiff_t>(*shown) : nodes.end();
        if (web_area == nodes.end()) {
            // Without a page the title can't be checked further, so a title that names a platform
            // puts the whole result in doubt, even if another window qualifies.
            if (snapshot.title && !title_meeting_platforms(*snapshot.title).empty()) {
                notes.emplace_back(notes::browser_no_web_area);
                ambiguous = true;
            }
            continue;
        }
        auto keywords = texts_meeting_platforms(snapshot.title ? std::optional<std::string_view>(*snapshot.title)
                                                               : std::nullopt,
                                                &*web_area, std::nullopt)
                            .collect();
        // Joins adjacent repeats only: Zoom, Zoom becomes one keyword, while Zoom, Meet, Zoom
        // stays three and fails the test for a single one below.
        keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
        const auto from_address = url_meeting_platform(address);
        MeetingPlatform platform = MeetingPlatform::Web;
        // An address decides unless a keyword names another platform. An agreeing keyword confirms
        // it; with no keyword at all, a call or leave control has to.
        if (from_address) {
            const auto a = *from_address;
            if (std::ranges::any_of(keywords, [a](MeetingPlatform k) { return k != a; }))
                platform = MeetingPlatform::Web;
            else if (keywords.empty() && !shows_control(a, nodes))
                platform = MeetingPlatform::Web;
            else
                platform = a;
        } else if (keywords.size() == 1) {
            const auto k = keywords.front();
            // A title with a Meet code is enough by itself; any other lone keyword needs a control
            // of its platform.
            const bool code_title = snapshot.title && is_meet_code_title(ascii_lower(*snapshot.title));
            platform = (code_title || shows_control(k, nodes)) ? k : MeetingPlatform::Web;
        }
        if (platform != MeetingPlatform::Web) {
            candidates.push_back({std::move(nodes), std::move(snapshot.title), platform});
            continue;
        }
        // A cut snapshot may lack the very control that was looked for, so a hint of a meeting
        // makes the result ambiguous. The title is still intact here, as it is moved only on the
        // path that continues above.
        if (!snapshot.complete &&
            (from_address || (snapshot.title && !title_meeting_platforms(*snapshot.title).empty())))
            ambiguous = true;
    }
    // Comes before the outcome note and is added even when a window is settled on.
    if (any_unfinished) notes.emplace_back(notes::browser_unfinished);
    // Doubt about one window outweighs a single good candidate.
    if (ambiguous || candidates.size() > 1) {
        notes.emplace_back(notes::browser_ambiguous);
        return {};
    }
    if (candidates.empty()) {
        notes.emplace_back(notes::browser_none);
        return {};
    }
    auto& c = candidates.front();
    return ScopedWindow{std::move(c.title), std::move(c.nodes), static_cast<std::uint8_t>(c.platform), true};
}

} // namespace

std::optional<std::string> page_address(const std::vector<AtspiNode>& nodes) {
    const auto shown = shown_web_area(nodes);
    if (!shown) return std::nullopt;
    const auto& page = nodes[*shown];
    // Linux browsers give the address on the Document interface; the "class" attribute holds
    // the page body's class names in Firefox and is an address only elsewhere.
    for (const auto* text : {&page.document_address, &page.class_attribute, &page.node.name})
        if (is_address(*text)) return **text;
    return std::nullopt;
}

ScopedWindow scope_meeting_window(std::string_view app_id, std::vector<WindowSnapshot> snapshots,
                                  std::vector<std::string>& notes) {
    const auto platform = app_meeting_platform(app_id);
    if (platform == MeetingPlatform::Slack) return slack_rules(std::move(snapshots), notes);
    const auto* known = find_known_app(app_id);
    // Tested before Web, so a browser whose id maps to Web still gets the browser rules.
    if (known && known->is_browser) return browser_rules(std::move(snapshots), notes);
    if (platform == MeetingPlatform::Web) {
        notes.emplace_back(notes::no_inspection_path);
        return ScopedWindow{std::nullopt, {}, static_cast<std::uint8_t>(MeetingPlatform::Web), false};
    }
    return native_rules(platform, std::move(snapshots), notes);
}

} // namespace detect
