/*
 * Copies the pattern in one left-to-right pass, so braces that arrive inside a value are not
 * looked at again.
 */
#include "text/fill.h"

namespace qtext {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != values.end()) {
            out += *it++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

} // namespace qtext
