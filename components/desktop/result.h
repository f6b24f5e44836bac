// A value or the text of what went wrong: what the desktop pieces hand back to the
// application. Failures are made with qrt::unexpected(text).
#pragma once

#include <string>

#include "runtime/expected.h"

namespace desktop {

template <class T>
using Result = qrt::Expected<T, std::string>;

} // namespace desktop
