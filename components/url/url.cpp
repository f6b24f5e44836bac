/*
 * Turns loose text into normalised absolute URLs on top of GLib's GUri. Parsing cleans the text,
 * rewrites what GLib would refuse or read differently from a browser, lets GLib parse it, then
 * checks and lower-cases the host before the result is stored as text. That text is the only state
 * of a URL: accessors parse it again on each call, and the replacing methods split it, change one
 * part and join it. The form-query functions at the end work on plain text without GLib.
 */
#include "url/url.h"
#include "text/ascii.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qurl {
namespace {

constexpr auto uri_flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr parse_uri(std::string_view text) {
    // GLib needs a terminated string, which a string_view does not promise. Failure shows only as
    // a null pointer, since no error is requested.
    std::string copy(text);
    return UriPtr(g_uri_parse(copy.c_str(), uri_flags, nullptr), &g_uri_unref);
}

std::string to_text(GUri* uri) {
    std::unique_ptr<char, decltype(&g_free)> s(g_uri_to_string(uri), &g_free);
    return s ? std::string(s.get()) : std::string();
}

std::string or_empty(const char* s) { return s ? std::string(s) : std::string(); }

std::optional<std::string> optional_text(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

// The -1 means no known default, which same_origin takes as an opaque origin; "file" falls here
// although is_special lists it.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool is_special(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> special{"http", "https", "ws", "wss", "ftp", "file"};
    return std::find(special.begin(), special.end(), scheme) != special.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Requires a character that is_hex accepts, because anything else would fall through to the
// upper-case branch and give a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Takes an unsigned byte so that UTF-8 bytes compare as 0x80 and above and not as negative values.
bool needs_encoding(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
}

// Writes the high half of the byte first: 0xC3 gives digits 12 and 3, so "%C3".
void append_encoded(std::string& out, unsigned char c) {
    constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

// The length of the scheme at the start of `text` (letters, digits, "+", "-", "." after a
// first letter, then ":"), or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !g_ascii_isalpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        // A character outside the scheme set before any ":" means there is no scheme:
        // "zoom.us/j/123" stops at the "/".
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// What a browser does to the text before it reads it: outer blanks and C0 controls go, tabs
// and line breaks go everywhere.
std::string clean_input(std::string_view text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // stripped as if they were blanks.
    auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outer(text.front())) text.remove_prefix(1);
    while (!text.empty() && outer(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Scheme lower-cased, "\" as "/" before the query of special URLs, bytes a browser would
// encode percent-encoded, and a "%" that starts no escape written as "%25" (the URI parser
// refuses it).
std::string prepare(std::string text) {
    const auto scheme_end = scheme_length(text);
    // Must come before is_special, whose table holds lower-case names only.
    for (std::size_t i = 0; i < scheme_end; ++i) text[i] = qtext::ascii_lower(text[i]);
    const bool special = is_special(std::string_view(text).substr(0, scheme_end));
    std::string out;
    out.reserve(text.size());
    // Turns false at the first "?" or "#" and stays so, which is why "\b\c?d\e" becomes
    // "/b/c?d\e".
    bool in_address = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '?' || c == '#') in_address = false;
        if (c == '\\' && special && in_address) {
            out += '/';
        } else if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
            // Only the "%" itself is replaced and the loop goes on with the next character: "%zz"
            // becomes "%25zz". A complete escape reaches the last branch and is copied unchanged.
            out += "%25";
        } else if (needs_encoding(static_cast<unsigned char>(c))) {
            append_encoded(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

// Query and fragment are optional to tell an empty one from none; for userinfo and host, join
// treats empty as absent.
struct Parts {
    std::string scheme, userinfo, host, path;
    std::optional<std::string> query, fragment;
    int port;
};

Parts split(GUri* u) {
    return {or_empty(g_uri_get_scheme(u)), or_empty(g_uri_get_userinfo(u)),  or_empty(g_uri_get_host(u)),
            or_empty(g_uri_get_path(u)),   optional_text(g_uri_get_query(u)), optional_text(g_uri_get_fragment(u)),
            g_uri_get_port(u)};
}

Parts split(const std::string& text) { return split(parse_uri(text).get()); }

std::string join(const Parts& p) {
    GUri* uri = g_uri_build(uri_flags, p.scheme.c_str(), p.userinfo.empty() ? nullptr : p.userinfo.c_str(),
                            p.host.empty() ? nullptr : p.host.c_str(), p.port, p.path.c_str(),
                            p.query ? p.query->c_str() : nullptr, p.fragment ? p.fragment->c_str() : nullptr);
    UriPtr owned(uri, &g_uri_unref);
    return to_text(uri);
}

// Hosts a browser refuses: an encoded byte stands for a blank, a control or a character that
// cannot be part of a host.
bool is_forbidden_host(std::string_view host) {
    // A blank in the host was written as "%20" by prepare. The set holds both "%" and the blank,
    // so "a b.example" is refused whether or not the escape was decoded on the way.
    return host.find_first_of("% <>^|\\") != std::string_view::npos;
}

std::optional<std::string> normalised(GUri* uri) {
    Parts p = split(uri);
    if (is_forbidden_host(p.host)) return std::nullopt;
    // Only the hosts of special schemes are domains; others are opaque and keep their case.
    if (is_special(p.scheme)) p.host = qtext::ascii_lower(p.host);
    return join(p);
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // Cleaning must come first, otherwise prepare would encode the outer blanks as "%20" and a
    // leading one would hide the scheme.
    auto uri = parse_uri(prepare(clean_input(text)));
    if (!uri) return std::nullopt;
    auto serialised = normalised(uri.get());
    if (!serialised) return std::nullopt;
    return Url(std::move(*serialised));
}

// The temporary GUri lives until the end of the full expression, so the text is copied before its
// owner is released. Keeping the raw pointer from GLib in a variable would leave it dangling.
std::string Url::scheme() const { return or_empty(g_uri_get_scheme(parse_uri(m_text).get())); }
std::string Url::host() const { return or_empty(g_uri_get_host(parse_uri(m_text).get())); }
int Url::port() const { return g_uri_get_port(parse_uri(m_text).get()); }
std::string Url::path() const { return or_empty(g_uri_get_path(parse_uri(m_text).get())); }
std::optional<std::string> Url::query() const { return optional_text(g_uri_get_query(parse_uri(m_text).get())); }
std::optional<std::string> Url::fragment() const {
    return optional_text(g_uri_get_fragment(parse_uri(m_text).get()));
}

Url Url::with_path(std::string_view path) const {
    Parts p = split(m_text);
    // The new path is taken as already percent-encoded, since prepare is not run on it.
    p.path = path;
    return Url(join(p));
}

Url Url::with_query(std::optional<std::string_view> query) const {
    Parts p = split(m_text);
    // Nothing removes the "?" as well, while an empty text keeps it.
    p.query = query ? std::optional<std::string>(*query) : std::nullopt;
    return Url(join(p));
}

Url Url::with_fragment(std::optional<std::string_view> fragment) const {
    Parts p = split(m_text);
    p.fragment = fragment ? std::optional<std::string>(*fragment) : std::nullopt;
    return Url(join(p));
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    auto base = parse_uri(m_text);
    std::string ref(reference);
    UriPtr resolved(g_uri_parse_relative(base.get(), ref.c_str(), uri_flags, nullptr), &g_uri_unref);
    if (!resolved) return std::nullopt;
    // The reference may bring its own host, so the result needs the same host check and
    // lower-casing as a parsed URL.
    auto serialised = normalised(resolved.get());
    if (!serialised) return std::nullopt;
    return Url(std::move(*serialised));
}

std::string Url::origin() const {
    Parts p = split(m_text);
    if (p.host.empty()) return "null";
    std::string out = p.scheme + "://" + p.host;
    if (p.port != -1 && p.port != default_port(p.scheme)) out += ":" + std::to_string(p.port);
    return out;
}

bool same_origin(const Url& a, const Url& b) {
    int da = default_port(a.scheme());
    int db = default_port(b.scheme());
    if (da < 0 || db < 0 || a.host().empty() || b.host().empty()) return false;
    int pa = a.port() < 0 ? da : a.port();
    int pb = b.port() < 0 ? db : b.port();
    // Hosts can be compared as plain text because schemes with a default port had theirs
    // lower-cased on parsing. The scheme is compared too, since http and ws share port 80.
    return a.scheme() == b.scheme() && a.host() == b.host() && pa == pb;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            // For "%26" this is 2 * 16 + 6 = 38, the "&". Decoded bytes are not read again, so
            // "%2541" gives "%41" and not "A".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view piece) {
        std::string plain(piece);
        // Must precede percent-decoding, or a "%2B" would first become "+" and then a blank.
        std::replace(plain.begin(), plain.end(), '+', ' ');
        return percent_decode(plain);
    };
    while (true) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            pairs.emplace_back(decode(piece.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
        }
        // Tested after the piece is handled, so the last one, which has no "&" behind it, is not
        // lost. An empty query ends here with no pairs.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

} // namespace qurl
