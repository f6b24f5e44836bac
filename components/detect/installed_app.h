// An application as meeting detection sees it: found in a desktop entry or reported as a
// microphone user.
#pragma once

#include <string>

namespace detect {

struct InstalledApp {
    std::string id;
    std::string name;

    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

} // namespace detect
