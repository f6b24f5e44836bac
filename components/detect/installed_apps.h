// Installed applications read from desktop entries. Every call reads the environment and the
// folders afresh (blocking file reads, no cache); nothing is shared, so calls may run on any
// thread at once. Problems only leave a folder or a file out; nothing is reported.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "detect/installed_app.h"

namespace detect {

// The application folders in reading order: the system folders, HOME's, each entry of
// XDG_DATA_DIRS, then XDG_DATA_HOME's. Values are used as they are; a folder may repeat.
std::vector<std::string> desktop_entry_dirs();

// One row per identifier (the first folder and file that yield it win), sorted by name
// byte by byte.
std::vector<InstalledApp> list_installed_apps();

// The same over the given folders.
std::vector<InstalledApp> read_installed_apps(std::span<const std::string> dirs);

} // namespace detect
