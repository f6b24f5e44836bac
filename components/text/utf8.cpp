#include "text/utf8.h"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

namespace qtext {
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

namespace {

// Calls `character(c, start, end)` for each character of the first GiB of `text`, with c < 0
// for an ill-formed sequence.
template <class F>
void each_character(std::string_view text, F&& character) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min(text.size(), piece_limit));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        character(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

} // namespace

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), piece_limit));
    each_character(text, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (c < 0)
            out += "\uFFFD";
        else
            out.append(text.substr(start, end - start));
    });
    return out;
}

std::u32string lossy_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(std::min(text.size(), piece_limit));
    each_character(text, [&](UChar32 c, std::size_t, std::size_t) {
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    });
    return out;
}

} // namespace qtext
