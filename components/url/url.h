// Absolute URLs as the program reads links from outside (pages, agenda events, window
// addresses): parsing close to what a browser does with the text, the parts, and form-encoded
// query pairs. Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurl {

// An absolute URL. Parsing drops outer blanks and C0 controls and every tab and line break,
// lower-cases the scheme, reads "\" as "/" in the address part of http(s), ws(s), ftp and file
// URLs and lower-cases their host (other schemes keep the host's case), percent-encodes
// blanks, controls, non-ASCII bytes and the characters a browser encodes ('"', '<', '>', '`'),
// and normalises an empty path and the default port of http and https. Escapes already present
// are kept, with upper-case hex digits, and those of unreserved characters decoded (GLib's
// normal form).
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    const std::string& str() const { return m_text; }
    std::string scheme() const;
    std::string host() const; // empty when there is none
    int port() const;         // -1 when none is written
    std::string path() const; // still percent-encoded
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    // The same URL with one part replaced (nothing clears query or fragment).
    Url with_path(std::string_view path) const;
    Url with_query(std::optional<std::string_view> query) const;
    Url with_fragment(std::optional<std::string_view> fragment) const;
    // A relative reference (or a complete URL) resolved against this one.
    std::optional<Url> resolve(std::string_view reference) const;
    // scheme://host[:port], the port only when it is not the scheme's default; "null" for a
    // URL without host.
    std::string origin() const;

    bool operator==(const Url& other) const { return m_text == other.m_text; }

private:
    explicit Url(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

// Whether both URLs have the same tuple origin: scheme, host and port, a default port counting
// as that port. Only http(s), ws(s) and ftp URLs with a host have one; any other (file, a
// custom scheme, no host) is opaque and matches nothing, not even itself.
bool same_origin(const Url& a, const Url& b);

// "%XX" sequences decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// A query in the form-urlencoded format: pairs split at "&" (empty pieces skipped), key and
// value split at the first "=", "+" read as a blank, then percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

} // namespace qurl
