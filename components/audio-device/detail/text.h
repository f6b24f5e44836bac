#pragma once

#include <string>
#include <string_view>

namespace audio_device::detail {

// Full Unicode lower-casing of UTF-8 text (root locale).
std::string unicode_lower(std::string_view text);

} // namespace audio_device::detail
