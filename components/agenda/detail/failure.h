// The failure the agenda's readers return: the message the page shows.
#pragma once

#include "runtime/expected.h"

#include <string>
#include <string_view>

namespace qagenda::detail {

inline qrt::Unexpected<std::string> fail(std::string_view message) { return qrt::unexpected(std::string(message)); }

} // namespace qagenda::detail
