// Small UTF-8 helpers shared by the core's translation units.
#pragma once

#include <string>
#include <string_view>

namespace quelto::detail {

bool valid_utf8(std::string_view text);
// The text with every invalid byte sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// The value of an environment variable when it is set and valid UTF-8.
const char* utf8_env(const char* name);

} // namespace quelto::detail
