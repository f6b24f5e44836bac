// The canonical meeting link of an agenda event's address (Zoom, Google Meet, Microsoft
// Teams), or nothing. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace detect {

using QueryPair = std::pair<std::string, std::string>;

std::optional<std::string> parse_meeting_url(std::string_view text);

// The first decoded pair whose key is exactly "pwd".
const QueryPair* find_query_password(std::span<const QueryPair> pairs);

} // namespace detect
