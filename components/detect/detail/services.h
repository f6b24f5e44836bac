// What the meeting services' addresses and titles look like: their public web hosts and the
// shape of a Google Meet room code.
#pragma once

#include <cstddef>
#include <string_view>

namespace detect::detail {

inline constexpr std::string_view zoom_domain = "zoom.us"; // and every sub-domain
inline constexpr std::string_view meet_host = "meet.google.com";
inline constexpr std::string_view teams_work_host = "teams.microsoft.com";
inline constexpr std::string_view teams_personal_host = "teams.live.com";
inline constexpr std::string_view slack_domain = "slack.com";
inline constexpr std::string_view slack_app_host = "app.slack.com";
inline constexpr std::string_view discord_domain = "discord.com";
inline constexpr std::string_view discord_ptb_host = "ptb.discord.com";
inline constexpr std::string_view discord_canary_host = "canary.discord.com";
inline constexpr std::string_view webex_domain = "webex.com"; // and every sub-domain

// The domain itself or a sub-domain of it (a dot before the domain).
inline bool is_domain_or_sub(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// A Google Meet room code: "abc-defg-hij" (lower-case ASCII letters only).
inline bool is_meet_room_code(std::string_view text) {
    if (text.size() != 12) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 3 || i == 8;
        if (dash ? text[i] != '-' : !(text[i] >= 'a' && text[i] <= 'z')) return false;
    }
    return true;
}

} // namespace detect::detail
