// Reading the environment as text (the UTF-8 rule itself lives in text/utf8.h).
#pragma once

#include <string>
#include <string_view>

namespace quelto::detail {

// The value of an environment variable when it is set and valid UTF-8.
const char* utf8_env(const char* name);

} // namespace quelto::detail
