/*
 * Decides whether an installed application counts as a meeting application and under which name,
 * lists the others a user could add, and cuts window titles down to the meeting's own title. Ids
 * are tried against the fixed lists here and against find_known_app, which understands Linux
 * program names. The candidates are found by exclusion with the same lookups as meeting_app_name,
 * so an application that already has a name there is not offered; a new lookup in one has to go
 * into the other. Title cleaning works on text alone.
 */
#include "detect/meeting_apps.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "detect/detail/services.h"
#include "detect/installed_apps.h"
#include "detect/known_apps.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {
namespace {

constexpr std::array<MeetingAppEntry, 30> catalogue{{
    {"us.zoom.xos", "Zoom"},
    {"zoom.exe", "Zoom"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"teams.exe", "Microsoft Teams"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"Cisco-Systems.Spark", "Webex"},
    {"webex.exe", "Webex"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"slack.exe", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"discord.exe", "Discord"},
    {"com.apple.FaceTime", "FaceTime"},
    {"jp.naver.line.mac", "LINE"},
    {"line.exe", "LINE"},
    {"com.larksuite.lark", "Lark"},
    {"com.bytedance.macos.feishu", "Lark"},
    {"ru.keepcoder.Telegram", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"com.skype.skype", "Skype"},
    {"com.vng.zalo", "Zalo"},
    {"com.kakao.KakaoTalkMac", "KakaoTalk"},
    {"com.tencent.xinWeChat", "WeChat"},
    {"com.tencent.meeting", "Tencent Meeting"},
    {"com.alibaba.DingTalkMac", "DingTalk"},
    {"com.amazon.Amazon-Chime", "Amazon Chime"},
    {"Mattermost.Desktop", "Mattermost"},
    {"mattermost.exe", "Mattermost"},
}};

constexpr std::array<std::string_view, 13> browsers{
    "com.google.Chrome",   "com.apple.Safari",         "org.mozilla.firefox",
    "com.microsoft.edgemac", "company.thebrowser.Browser", "com.brave.Browser",
    "com.operasoftware.Opera", "com.vivaldi.Vivaldi",  "chrome.exe",
    "msedge.exe",          "firefox.exe",              "brave.exe",
    "opera.exe",
};

// Window-title pieces added by browsers and meeting pages.
// The names browsers append to a page's title in their window names. Chromium-based browsers
// join with a hyphen, Firefox with an em dash (older releases a hyphen).
constexpr std::array<std::string_view, 14> browser_suffixes{
    " - Google Chrome",
    " \u2014 Google Chrome",
    " - Microsoft Edge",
    " - Chromium",
    " \u2014 Mozilla Firefox Private Browsing",
    " - Mozilla Firefox Private Browsing",
    " \u2014 Mozilla Firefox",
    " - Mozilla Firefox",
    " \u2014 Firefox Developer Edition",
    " - Firefox Developer Edition",
    " - Brave",
    " - Vivaldi",
    " - Opera",
    " \u2014 Opera",
};
constexpr std::array<std::string_view, 2> meet_prefixes{"Meet - ", "Meet \u2013 "};
// Compared with the lower-cased title, so the entries must be lower case.
constexpr std::array<std::string_view, 8> generic_titles{
    "zoom", "meet", "teams", "webex", "meeting", "google meet", "zoom meeting", "microsoft teams",
};
// Counted in code points, not bytes, so titles in any script keep the same number of them.
constexpr std::size_t title_limit = 80;

const MeetingAppEntry* find_catalogued(std::string_view id) {
    for (const auto& row : catalogue)
        if (ascii_iequal(row.id, id))
            return &row;
    return nullptr;
}

// The result points into the caller's list and is valid only as long as that list.
const AppRef* find_custom(std::span<const AppRef> custom, std::string_view id) {
    for (const auto& app : custom)
        if (ascii_iequal(app.id, id))
            return &app;
    return nullptr;
}

bool is_known_native(std::string_view id) {
    const auto* known = find_known_app(id);
    return known && !known->is_browser;
}

} // namespace

std::span<const MeetingAppEntry> meeting_app_catalogue() { return catalogue; }
std::span<const std::string_view> browser_app_ids() { return browsers; }

bool is_browser_app(std::string_view id) {
    // This list is shorter than the browser rows of the known applications:
    // com.apple.SafariTechnologyPreview, for one, is recognised only by the second lookup.
    if (std::any_of(browsers.begin(), browsers.end(), [&](std::string_view b) { return ascii_iequal(b, id); }))
        return true;
    // Linux names ("firefox-esr", "/usr/bin/google-chrome") through the known applications.
    const auto* known = find_known_app(id);
    return known && known->is_browser;
}

// The order of the lookups decides who names the application: the user's additions come last, so
// they cannot rename a catalogued application or a browser.
std::optional<std::string> meeting_app_name(const InstalledApp& app, std::span<const AppRef> custom) {
    if (const auto* row = find_catalogued(app.id))
        return std::string(row->name);
    // Catches native applications the catalogue lacks: "com.slack.Slack" and "zoom" are found here
    // and take their platform's name, "Slack" and "Zoom".
    if (const auto* known = find_known_app(app.id); known && !known->is_browser)
        return std::string(platform_display_name(app_meeting_platform(known->id)));
    if (is_browser_app(app.id))
        return app.name.empty() ? app.id : app.name;
    if (const auto* added = find_custom(custom, app.id))
        return std::string(added->name);
    return std::nullopt;
}

std::vector<MeetingAppCandidate> list_meeting_app_candidates(std::span<const InstalledApp> installed,
                                                             std::span<const AppRef> custom,
                                                             std::span<const std::string> recent,
                                                             std::string_view own_id) {
    auto recent_position = [&](std::string_view id) {
        for (std::size_t i = 0; i < recent.size(); ++i)
            if (ascii_iequal(recent[i], id))
                return i;
        // The largest value stands for "not recent". It lies above each real index, so the sort
        // puts such rows last without a case of its own.
        return std::numeric_limits<std::size_t>::max();
    };

    struct Row {
        MeetingAppCandidate candidate;
        std::size_t recent_position;
        // Worked out once per row, as the sort compares a row many times.
        std::string lower_name;
    };
    std::vector<Row> rows;
    for (const auto& app : installed) {
        if (app.id.empty() || app.name.empty() || ascii_iequal(app.id, own_id) ||
            find_catalogued(app.id) || is_known_native(app.id) || is_browser_app(app.id) ||
            find_custom(custom, app.id))
            continue;
        // Ids that differ only in ASCII case count as one, and the first in the input wins. This
        // also keeps two rows from sharing a real recent position.
        const bool taken = std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
            return ascii_iequal(row.candidate.id, app.id);
        });
        if (taken)
            continue;
        const auto position = recent_position(app.id);
        rows.push_back(Row{MeetingAppCandidate{app.id, app.name, position != std::numeric_limits<std::size_t>::max()},
                           position, to_lower_full(app.name)});
    }

    // std::string compares bytes as unsigned char, so this is a byte order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        // With recent holding "org.b" then "org.a", they get 0 and 1, so org.b leads whatever the
        // names are. Rows that are not recent tie here and go on to the name; equal names keep the
        // input order.
        if (a.recent_position != b.recent_position)
            return a.recent_position < b.recent_position;
        return a.lower_name < b.lower_name;
    });

    std::vector<MeetingAppCandidate> result;
    result.reserve(rows.size());
    for (auto& row : rows)
        result.push_back(std::move(row.candidate));
    return result;
}

std::vector<MeetingAppCandidate> list_meeting_app_candidates(std::span<const AppRef> custom,
                                                             std::span<const std::string> recent,
                                                             std::string_view own_id) {
    const auto installed = list_installed_apps();
    // The candidates hold their own texts, so the local list may end with this call.
    return list_meeting_app_candidates(installed, custom, recent, own_id);
}

std::optional<std::string> strip_browser_title_suffix(const std::optional<std::string>& title) {
    if (!title)
        return std::nullopt;
    // Outer white space has to go first, or a suffix would not be found at the very end. From here
    // on text is a view into title, and the return copies what is left.
    std::string_view text = qtext::trim_white_space(*title);
    // "Weekly sync - Google Chrome" becomes "Weekly sync". The list is walked once, and the inner
    // loop removes a suffix again while it repeats.
    for (auto suffix : browser_suffixes)
        while (text.ends_with(suffix))
            text.remove_suffix(suffix.size());
    text = qtext::trim_white_space(text);
    for (auto prefix : meet_prefixes) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    text = qtext::trim_white_space(text);
    if (text.empty())
        return std::nullopt;
    // The tests below need the stripped text: "Zoom Meeting - Google Chrome" equals a generic
    // title only once the browser's name is gone.
    const auto lower = ascii_lower(text);
    if (std::find(generic_titles.begin(), generic_titles.end(), lower) != generic_titles.end())
        return std::nullopt;
    if (detail::is_meet_room_code(text))
        return std::nullopt;
    return std::string(cut_code_points(text, title_limit));
}

} // namespace detect
