// The web application's address: a parsed URL value, the base address (QUELTO_URL when it is
// a usable absolute URL, else the built-in one) and the filter of page paths that may be
// reopened at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelto {

inline constexpr std::string_view builtin_base_url = "https://quelto.app/";

// An absolute URL. Scheme and, for http and https, an empty path and the default port are
// normalised; percent-encoding is kept as written.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    const std::string& str() const { return m_text; }
    std::string scheme() const;
    std::string host() const; // empty when there is none
    int port() const;         // -1 when none is written
    std::string path() const;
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

// QUELTO_URL when it is set, valid UTF-8 and an absolute URL; otherwise the built-in address.
Url base_url();

// Whether a remembered page path may be reopened at start: it starts with "/" (but not "//"),
// is at most 512 bytes, and is not a sign-in, account or desktop page.
bool is_restorable_path(std::string_view path);

} // namespace quelto
