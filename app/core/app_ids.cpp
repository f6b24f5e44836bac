/*
 * Filters application id lists in place.
 */
#include "core/app_ids.h"

#include "text/ascii.h"

#include <algorithm>

namespace quelto {

void remove_app_id(std::vector<std::string>& ids, std::string_view id) {
    // `id` must not view into `ids`: erasing moves entries mid-scan.
    std::erase_if(ids, [&](const std::string& entry) { return qtext::ascii_iequal(entry, id); });
}

} // namespace quelto
