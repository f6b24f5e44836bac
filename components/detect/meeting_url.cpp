/*
 * Parses the trimmed text as a URL, requires https and a host, and tells the services apart by the
 * lower-cased host. A Zoom link is rebuilt from host, meeting number and password, and a Meet link
 * from the room code alone, while a Teams link is returned whole. An address whose path does not
 * fit its service gives nothing.
 */
#include "detect/meeting_url.h"

#include <vector>

#include "detect/detail/services.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"
#include "url/url.h"

namespace detect {
namespace {

constexpr std::string_view password_key = "pwd";
constexpr std::size_t min_zoom_id_length = 9;

// Empty pieces are dropped, so "/j//123/" gives "j" and "123". The segments are views into the
// caller's string, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        if (!piece.empty()) segments.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Empty text passes too, so zoom_link checks the length as well.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The decoded password goes back into a query: bytes that would end or change it are
// encoded again; a blank stays plain, as the link has always carried it.
std::string encode_password(std::string_view value) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // A plain '+' in a form query would be read back as a blank, so it becomes %2B; likewise
        // "a&b" becomes "a%26b". Bytes from 0x80 up pass through unchanged.
        if (c == '%' || c == '&' || c == '#' || c == '+' || byte < 0x20 || byte == 0x7f) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> zoom_link(const qurl::Url& url, const std::string& host,
                                     const std::vector<std::string_view>& segments) {
    if (segments.size() < 2) return std::nullopt;
    std::string_view id;
    if (segments[0] == "j")
        id = segments[1];
    else if (segments[0] == "wc")
        id = segments.size() >= 3 && segments[1] == "join" ? segments[2] : segments[1];
    else
        return std::nullopt;
    if (id.size() < min_zoom_id_length || !all_digits(id)) return std::nullopt;
    std::string link = "https://" + host + "/j/" + std::string(id);
    const auto pairs = qurl::parse_form_pairs(url.query().value_or(""));
    // The password is the only part of the query that is kept. The pointer leads into pairs, so
    // pairs has to stay alive until the link is built.
    if (const auto* password = find_query_password(pairs)) link += "?pwd=" + encode_password(password->second);
    return link;
}

} // namespace

const QueryPair* find_query_password(std::span<const QueryPair> pairs) {
    for (const auto& pair : pairs)
        if (pair.first == password_key) return &pair;
    return nullptr;
}

std::optional<std::string> parse_meeting_url(std::string_view text) {
    const auto url = qurl::Url::parse(qtext::trim_white_space(text));
    if (!url || url->scheme() != "https" || url->host().empty()) return std::nullopt;
    const std::string host = ascii_lower(url->host());
    // This copy has to be a named local, because segments holds views into it.
    const std::string path = url->path();
    const auto segments = path_segments(path);
    if (detail::is_domain_or_sub(host, detail::zoom_domain)) return zoom_link(*url, host, segments);
    if (host == detail::meet_host) {
        if (segments.empty() || !detail::is_meet_room_code(segments[0])) return std::nullopt;
        return "https://" + std::string(detail::meet_host) + "/" + std::string(segments[0]);
    }
    if (host == detail::teams_work_host || host == detail::teams_personal_host) {
        // "/meetup-join/" may stand anywhere in the path, as in "/l/meetup-join/x", but "/meet/"
        // only at its start.
        if (path.find("/meetup-join/") == std::string::npos && !path.starts_with("/meet/")) return std::nullopt;
        return url->str();
    }
    return std::nullopt;
}

} // namespace detect
