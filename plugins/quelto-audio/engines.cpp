/*
 * Maps user-written engine names to the enum and the enum to one fixed log name. The two are not
 * exact inverses: "lvqe14" is accepted but logged as "localvqe14".
 */
#include "quelto_audio/engines.h"

#include "text/white_space.h"

#include <algorithm>
#include <string>

namespace quelto_audio {

std::optional<AecEngine> parse_aec_engine(std::string_view name) {
    std::string text(qtext::trim_white_space(name));
    if (text.empty()) return AecEngine::Dtln;
    // Only A to Z are changed, so the result does not depend on the locale and bytes of non-ASCII
    // characters stay as they are. " LVQE14 " becomes "lvqe14".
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
