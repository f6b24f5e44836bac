/*
 * Lowercases UTF-8 text through ICU with the root locale, so the result does not depend on the
 * process's own locale.
 */
#include "audio_device/detail/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace audio_device::detail {

std::string unicode_lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

} // namespace audio_device::detail
