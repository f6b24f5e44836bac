// The settings as a JSON value in key order, for answers that list them. Include only where
// JSON is built: nlohmann::json is slow to compile.
#pragma once

#include "core/settings.h"

#include <nlohmann/json.hpp>

namespace quelto {

nlohmann::ordered_json settings_to_json(const Settings& settings);

} // namespace quelto
