/*
 * Lower-cases, compares and trims ASCII text: both case functions go through the one-character
 * ascii_lower, and trimming copies nothing, so its view lives only as long as the caller's buffer.
 */
#include "text/ascii.h"

#include <algorithm>

namespace qtext {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ascii_blanks(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

} // namespace qtext
