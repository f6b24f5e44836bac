// Unicode white space: the White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qtext {

bool is_white_space(char32_t c);

// `text` without white space at either end. Ill-formed UTF-8 is never white space, so it
// stays.
std::string_view trim_white_space(std::string_view text);

// Whether any character of `text` is white space (ill-formed UTF-8 never is).
bool has_white_space(std::string_view text);

// The words of `text`: the pieces between runs of white space, none empty.
std::vector<std::u32string> split_white_space(std::u32string_view text);

} // namespace qtext
