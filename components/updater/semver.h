// Semantic versions as update descriptions write them (a leading "v" allowed), ordered by
// semantic-version precedence (build metadata ignored). Pure values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qupdate {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // pre-release identifiers; empty for a release
    std::string text;             // as given, without the leading "v"

    static std::optional<Version> parse(std::string_view text);
};

// <0, 0 or >0 by precedence.
int compare(const Version& a, const Version& b);

} // namespace qupdate
