// Lists of application ids kept in the settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelto {

// Removes every entry equal to `id` ignoring ASCII case; the rest keep their order.
void remove_app_id(std::vector<std::string>& ids, std::string_view id);

} // namespace quelto
