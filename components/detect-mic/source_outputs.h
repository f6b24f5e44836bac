// Which applications record from the PulseAudio server right now. Each call opens a private,
// short-lived connection with a main loop of its own on the calling thread and blocks it for
// at most about four seconds (two 2 s waits); calls may come from any thread.
#pragma once

#include <vector>

#include "detect_mic/mic_types.h"
#include "runtime/expected.h"

namespace detect_mic {

// Running (not corked) recording streams as applications, one per id, ordered by name then
// id; the program's own editions and its own process's streams left out.
qrt::Expected<std::vector<InstalledApp>, MicDetectorError> list_mic_source_outputs();

// Whether an application is one of the program's own editions (by id, name or bundle path).
bool is_own_build(const InstalledApp& app);

} // namespace detect_mic
