// Names of the echo-canceller choices of a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelto_audio {

enum class AecEngine : std::uint8_t { Dtln = 0, Aec3 = 1, LocalVqe = 2 };

// "dtln" (or nothing but white space), "aec3", "localvqe14" or "lvqe14", ignoring ASCII case
// and white space around the name; nothing for any other name.
std::optional<AecEngine> parse_aec_engine(std::string_view name);

// The engine's name in logs: "dtln", "aec3" or "localvqe14".
std::string_view aec_engine_log_name(AecEngine engine);

} // namespace quelto_audio
