/*
 * Finds meeting services in window texts by keyword and in addresses by host. The title rules work
 * on an ASCII lower-case copy and can name several platforms, while an address gives one at most.
 * TextPlatforms gathers its texts as views and runs title_meeting_platforms on the next one only
 * when the results of the one before are used up, so a caller that stops early leaves the
 * remaining texts unexamined.
 */
#include "detect/platform_texts.h"

#include "detect/detail/services.h"
#include "detect/unicode_text.h"
#include "url/url.h"

namespace detect {
namespace {

constexpr std::string_view meet_title_prefix = "meet - ";
constexpr std::string_view title_separator = " - ";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

} // namespace

std::vector<MeetingPlatform> title_meeting_platforms(std::string_view title) {
    const std::string l = ascii_lower(title);
    std::vector<MeetingPlatform> platforms;
    // The rules are independent, and the result follows their order, not that of the words: "Zoom
    // Meeting - Google Meet" gives GoogleMeet, then Zoom.
    if (contains(l, "google meet") || is_meet_code_title(l)) platforms.push_back(MeetingPlatform::GoogleMeet);
    if (contains(l, "microsoft teams") || contains(l, "teams meeting")) platforms.push_back(MeetingPlatform::Teams);
    if (contains(l, "zoom meeting")) platforms.push_back(MeetingPlatform::Zoom);
    // The service name alone is not enough here: "Slack" gives nothing, "Slack huddle" gives
    // Slack.
    if (contains(l, "huddle") && contains(l, "slack")) platforms.push_back(MeetingPlatform::Slack);
    if (contains(l, "discord") && (contains(l, "voice") || contains(l, "call")))
        platforms.push_back(MeetingPlatform::Discord);
    if (contains(l, "cisco webex") || (contains(l, "webex") && contains(l, "meeting")))
        platforms.push_back(MeetingPlatform::Webex);
    return platforms;
}

bool is_meet_code_title(std::string_view text) {
    if (!text.starts_with(meet_title_prefix)) return false;
    std::string_view rest = text.substr(meet_title_prefix.size());
    // Cuts off what follows the title, such as a browser's name: "abc-defg-hij - chrome" becomes
    // "abc-defg-hij". The hyphens inside the code have no blanks around them and do not split it.
    // Without a separator, find returns npos and the rest stays whole.
    rest = rest.substr(0, rest.find(title_separator));
    return detail::is_meet_room_code(first_word(rest));
}

std::optional<MeetingPlatform> url_meeting_platform(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    const auto url = qurl::Url::parse(*address);
    if (!url || url->scheme() != "https") return std::nullopt;
    const std::string host = ascii_lower(url->host());
    if (host.empty()) return std::nullopt;
    using namespace detail;
    // Zoom and Webex accept subdomains as well; the other services match only the exact hosts
    // listed.
    if (is_domain_or_sub(host, zoom_domain)) return MeetingPlatform::Zoom;
    if (host == meet_host) return MeetingPlatform::GoogleMeet;
    if (host == teams_work_host || host == teams_personal_host) return MeetingPlatform::Teams;
    if (host == slack_domain || host == slack_app_host) return MeetingPlatform::Slack;
    if (host == discord_domain || host == discord_ptb_host || host == discord_canary_host)
        return MeetingPlatform::Discord;
    if (is_domain_or_sub(host, webex_domain)) return MeetingPlatform::Webex;
    return std::nullopt;
}

TextPlatforms::TextPlatforms(std::optional<std::string_view> title, const AxNode* node,
                             std::optional<std::span<const std::string>> further) {
    if (title) m_texts.push_back(*title);
    if (node)
        for (auto label : node_labels(*node)) m_texts.push_back(label);
    if (further)
        for (const auto& text : *further) m_texts.push_back(text);
}

std::optional<MeetingPlatform> TextPlatforms::next() {
    // A loop is needed because a text may name no platform at all; such texts are passed over
    // until one names a platform or none are left.
    while (m_next_pending == m_pending.size()) {
        if (m_next_text == m_texts.size()) return std::nullopt;
        m_pending = title_meeting_platforms(m_texts[m_next_text++]);
        m_next_pending = 0;
    }
    return m_pending[m_next_pending++];
}

// Starts where next stopped, so platforms already taken are missing. One platform appears several
// times if several texts name it.
std::vector<MeetingPlatform> TextPlatforms::collect() {
    std::vector<MeetingPlatform> all;
    while (auto platform = next()) all.push_back(*platform);
    return all;
}

} // namespace detect
