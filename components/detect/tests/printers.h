// Readable gtest output for the component's records.
#pragma once

#include <ostream>

#include "detect/installed_app.h"
#include "detect/meeting_apps.h"

namespace detect {

inline void PrintTo(const InstalledApp& app, std::ostream* os) {
    *os << "{\"" << app.id << "\", \"" << app.name << "\"}";
}

inline void PrintTo(const MeetingAppCandidate& row, std::ostream* os) {
    *os << "{\"" << row.id << "\", \"" << row.name << "\", " << (row.recent ? "recent" : "-") << "}";
}

} // namespace detect
