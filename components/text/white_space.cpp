/*
 * Finds white space in UTF-8 and UTF-32 text by asking ICU for each character's property. The
 * UTF-8 functions decode with ICU's macros, which give a negative value for an ill-formed
 * sequence, and is_white turns that into a plain no. Trimming returns a view into the caller's
 * text, which must outlive the result, while splitting copies its words.
 */
#include "text/white_space.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qtext {
namespace {

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

} // namespace

// The range is checked before the cast, because a value above INT32_MAX would turn negative as a
// UChar32.
bool is_white_space(char32_t c) { return c <= 0x10FFFF && is_white(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
    // ICU's UTF-8 macros index with int32_t; white space at the ends of a longer text (never
    // seen) is left alone rather than misread.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        // Reading backwards is bounded by start, so bytes already trimmed from the front are not
        // taken into a sequence.
        U8_PREV(s, start, prev, c);
        if (!is_white(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool has_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // ICU indexes with int32_t: look at a window that holds one whole sequence.
        const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 4));
        int32_t next = 0;
        UChar32 c;
        U8_NEXT(s + i, next, window, c);
        if (is_white(c)) return true;
        // U8_NEXT moves past at least one byte even when the sequence is ill-formed, so next is 1
        // to 4 and the loop ends.
        i += static_cast<std::size_t>(next);
    }
    return false;
}

std::vector<std::u32string> split_white_space(std::u32string_view text) {
    std::vector<std::u32string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_white_space(text[i])) ++i;
        // Trailing white space leaves start at the end of the text, where no word follows.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

} // namespace qtext
