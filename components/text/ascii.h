// ASCII-only case folding and blank trimming, for protocol words, names and identifiers that
// are compared byte by byte: never the process locale's rules, never beyond ASCII (other
// bytes pass unchanged). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qtext {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal in length, with A-Z folded to a-z; every other byte compared exactly.
bool ascii_iequal(std::string_view a, std::string_view b);

// ASCII white space: space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// `text` without ASCII white space at either end.
std::string_view trim_ascii_blanks(std::string_view text);

} // namespace qtext
