// Well-formedness of UTF-8 text and its repair. Pure functions; any thread.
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

} // namespace qtext
