#include "detect/unicode_text.h"

#include "text/white_space.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

namespace detect {
namespace {

// ICU's UTF-8 macros index with int32_t; longer texts are checked in pieces that end
// before a lead byte, so no sequence is split.
constexpr std::size_t piece_limit = std::size_t{1} << 30;

bool is_utf8_piece(const uint8_t* s, int32_t length) {
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

} // namespace

bool is_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.size();
        if (end - pos > piece_limit) {
            end = pos + piece_limit;
            for (int back = 0; back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
                 ++back)
                --end;
        }
        if (!is_utf8_piece(reinterpret_cast<const uint8_t*>(text.data()) + pos, static_cast<int32_t>(end - pos)))
            return false;
        pos = end;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min(text.size(), piece_limit));
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\uFFFD";
        else
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

std::string_view first_word(std::string_view text) {
    text = qtext::trim_white_space(text);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t end = 0;
    while (end < length) {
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

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

} // namespace detect
