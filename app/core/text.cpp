#include "core/text.h"

#include <cstdlib>
#include <glib.h>
#include <memory>

namespace quelto::detail {

bool valid_utf8(std::string_view text) {
    // g_utf8_validate_len stops at a NUL byte, which is valid UTF-8.
    const char* end = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        if (g_utf8_validate_len(text.data() + pos, text.size() - pos, &end)) return true;
        if (*end != '\0') return false;
        pos = static_cast<size_t>(end - text.data()) + 1;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::unique_ptr<char, decltype(&g_free)> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), &g_free);
    return valid ? std::string(valid.get()) : std::string();
}

const char* utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return nullptr;
    return value;
}

} // namespace quelto::detail
