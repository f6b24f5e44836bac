// Text rules shared by meeting detection: UTF-8 checks, the first word, full Unicode
// lower-casing and ASCII case-insensitive comparison. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/utf8.h"

namespace detect {

// Shared with every module that reads outside text.
using qtext::is_utf8;
using qtext::lossy_utf8;

// The first run of characters that are not Unicode white space, or an empty view when there is
// none.
std::string_view first_word(std::string_view text);

// Full Unicode lower-casing (special casing such as U+0130 and the final sigma included),
// independent of the process locale so that sort orders do not change with it.
std::string to_lower_full(std::string_view text);

using qtext::ascii_iequal;
using qtext::ascii_lower;

// The text cut to at most `limit` code points (valid UTF-8 expected).
std::string_view cut_code_points(std::string_view text, std::size_t limit);

} // namespace detect
