#include "quelto_audio/engines.h"

#include <algorithm>
#include <string>

namespace quelto_audio {
namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2; // U+0085, U+00A0
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;   // U+1680
    if (c0 == 0xe2 && b(1) == 0x80) {
        unsigned c2 = b(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
    }
    if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3; // U+205F
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3; // U+3000
    return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
size_t trailing_space(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (leading_space(s.substr(s.size() - len)) == len) return len;
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (size_t n = leading_space(s)) s.remove_prefix(n);
    while (size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

} // namespace

std::optional<AecEngine> parse_aec_engine(std::string_view name) {
    std::string text(trim_unicode(name));
    if (text.empty()) return AecEngine::Dtln;
    std::ranges::transform(text, text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (text == "dtln") return AecEngine::Dtln;
    if (text == "aec3") return AecEngine::Aec3;
    if (text == "localvqe14" || text == "lvqe14") return AecEngine::LocalVqe;
    return std::nullopt;
}

std::string_view aec_engine_log_name(AecEngine engine) {
    switch (engine) {
    case AecEngine::Dtln: return "dtln";
    case AecEngine::Aec3: return "aec3";
    case AecEngine::LocalVqe: return "localvqe14";
    }
    return "dtln";
}

} // namespace quelto_audio
