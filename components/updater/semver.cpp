/*
 * Parses version texts strictly and orders the results. parse cuts the text from the right, build
 * metadata first, then the pre-release, then the three numbers, and gives nothing at the first
 * broken rule. compare relies on what parse let through: a digits-only pre-release identifier fits
 * 64 bits.
 */
#include "updater/semver.h"

#include <charconv>

namespace qupdate {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Refuses leading zeros and values past 18446744073709551615; a lone 0 passes.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Gives at least one part, and empty ones too: "1..2" becomes "1", "" and "2", so callers can
// refuse a doubled separator.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

} // namespace

std::optional<Version> Version::parse(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    Version v;
    v.text = std::string(text);
    std::string_view core = text;
    // The plus goes first because build metadata may hold hyphens: in "1.0.0+a-b" a search for the
    // dash first would find a false pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        for (auto id : split(core.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto id : split(core.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (is_digits(id) && !number(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Dereferenced unchecked: parse already refused digits-only identifiers that number
            // cannot read, so a Version filled by hand must keep that rule.
            auto nx = *number(x), ny = *number(y);
            if (nx != ny) return nx < ny ? -1 : 1;
        } else if (xn != yn) {
            // Numeric identifiers rank below alphanumeric ones: 1.0.0-1 comes before 1.0.0-alpha.
            return xn ? -1 : 1;
        } else if (int c = x.compare(y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list ranks higher: alpha.1 is above alpha.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

} // namespace qupdate
