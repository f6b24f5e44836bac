// Small UTF-8 helpers for text that comes from outside (environment, child output).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelto_audio::detail {

bool is_valid_utf8(std::string_view bytes);

// Decodes to code points, each invalid sequence becoming U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::u32string> split_unicode_whitespace(std::u32string_view text);

} // namespace quelto_audio::detail
