/*
 * Checks, decodes and splits text that may be badly encoded. One strict sequence decoder serves
 * both byte-level functions: the validity check stops at its first failure, while the lossy
 * decoder puts a replacement character there and goes on. The splitter works on code points, so
 * bytes have to be decoded first.
 */
#include "quelto_audio/detail/utf8.h"

#include "text/white_space.h"

#include <cstdint>

namespace quelto_audio::detail {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Length of the well-formed sequence at `i` (Unicode table 3-7), or 0 when ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    const std::uint8_t b0 = b(0);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // Narrowing the second byte shuts out forms that the lead byte alone would let through: E0
        // 80 80 would be an overlong U+0000, and ED A0 80 the surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    }
    // The shift leaves just the lead byte's payload bits. For E2 82 AC, len 3 gives mask 0F and c
    // = 2, then 0x82, then 0x20AC.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (b(k) & 0x3F);
    out = c;
    return len;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = sequence_length(bytes, i, c);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = sequence_length(bytes, i, c);
        if (len == 0) {
            out.push_back(replacement);
            // Moves one byte, not a whole sequence, so a valid character right after a broken lead
            // byte is kept. A cut-off E2 82 at the end gives two U+FFFD.
            ++i;
        } else {
            out.push_back(c);
            i += len;
        }
    }
    return out;
}

std::vector<std::u32string> split_unicode_whitespace(std::u32string_view text) {
    std::vector<std::u32string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && qtext::is_white_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !qtext::is_white_space(text[i])) ++i;
        // Trailing white space leaves start at the end of the text, and no empty word is added.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

} // namespace quelto_audio::detail
