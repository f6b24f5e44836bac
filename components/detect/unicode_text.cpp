/*
 * Implements the detection text rules over UTF-8 views: first_word walks code points with ICU's
 * macros, to_lower_full runs ICU's case mapping, and cut_code_points only counts lead bytes. The
 * returned views point into the caller's text, so that text has to outlive them.
 */
#include "detect/unicode_text.h"

#include "text/white_space.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

namespace detect {

std::string_view first_word(std::string_view text) {
    text = qtext::trim_white_space(text);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t end = 0;
    while (end < length) {
        // Advancing a copy keeps `end` in front of a white-space character. Ill-formed bytes give
        // a negative c and stay part of the word.
        int32_t next = end;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c >= 0 && qtext::is_white_space(static_cast<char32_t>(c)))
            break;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string to_lower_full(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return ascii_lower(text); // never seen for the names lower-cased here
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no Turkish or Lithuanian rules whatever the process locale is.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status))
        return ascii_lower(text);
    return out;
}

std::string_view cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With three two-byte
        // characters and a limit of 2, the third lead byte, at index 4, ends the cut.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

} // namespace detect
