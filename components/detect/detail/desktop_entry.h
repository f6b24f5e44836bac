#pragma once

#include <optional>
#include <string_view>

#include "detect/installed_app.h"

namespace detect::detail {

// The row of one desktop-entry file: "Name" of the main group, and the identifier from the
// first "Icon" or "Exec" line there, else the file's stem. Nothing when the file yields none.
std::optional<InstalledApp> parse_desktop_entry(std::string_view text, std::string_view file_name);

// Whether a folder entry's name counts as a desktop entry ("x.desktop", not ".desktop").
bool is_desktop_file_name(std::string_view file_name);

} // namespace detect::detail
