// The settings as a JSON value in key order, for answers that list them. Only the declaration
// of the JSON type comes with it: the units that build JSON include nlohmann/json.hpp.
#pragma once

#include "core/settings.h"

#include <nlohmann/json_fwd.hpp>

namespace quelto {

nlohmann::ordered_json settings_to_json(const Settings& settings);

} // namespace quelto
