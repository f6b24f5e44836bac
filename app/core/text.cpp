/*
 * Returns getenv's own pointer, or null if the variable is unset or not UTF-8.
 */
#include "core/text.h"

#include <cstdlib>

#include "text/utf8.h"

namespace quelto::detail {

const char* utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !qtext::is_utf8(value)) return nullptr;
    return value;
}

} // namespace quelto::detail
