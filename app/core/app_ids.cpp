#include "core/app_ids.h"

#include <algorithm>

namespace quelto {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

} // namespace

void remove_app_id(std::vector<std::string>& ids, std::string_view id) {
    std::erase_if(ids, [&](const std::string& entry) { return equal_ignoring_ascii_case(entry, id); });
}

} // namespace quelto
