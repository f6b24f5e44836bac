// Well-formedness of UTF-8 text and its repair: the program's one rule for outside text.
// U+0000 is a character like any other, so a NUL byte is well-formed and passes unchanged
// (a text is never cut at one). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qtext {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). NUL bytes are
// allowed.
bool is_utf8(std::string_view text);

// The text with each ill-formed sequence (as ICU delimits them) replaced by U+FFFD. Texts
// longer than 1 GiB are cut there.
std::string lossy_utf8(std::string_view text);

// The code points of `text`, each ill-formed sequence (delimited as lossy_utf8 does) one
// U+FFFD.
std::u32string lossy_code_points(std::string_view text);

} // namespace qtext
