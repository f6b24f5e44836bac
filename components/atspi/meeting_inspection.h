// The one way the program asks whether a meeting runs: request_meeting_inspection hands an
// inspection to the accessibility worker thread "meeting-atspi" (started by the first request,
// never stopped, detached) and blocks until its rows come back. Inspections run one at a time
// in the order asked, until cancel_inspections. Call it from background threads only: from the main thread it is a
// broken invariant, since the main thread must never wait on the bus.
#pragma once

#include <functional>
#include <vector>

#include "atspi/inspection.h"
#include "detect/meeting_window.h"

namespace atspi {

// One row per running process of a catalogued meeting application or browser. An exception
// thrown inside the inspection is thrown again here.
std::vector<detect::MeetingWindow> request_meeting_inspection();

// At quit: every request, waiting or later, gives no rows at once. An inspection already on
// the worker is abandoned there (it still ends at its own deadline), so nobody waits it out.
void cancel_inspections();

namespace test_hooks {
// What later jobs run instead of the real inspection with default options (nothing: restore).
void set_inspection(std::function<std::vector<detect::MeetingWindow>()> body);
// Ends the worker thread as a runtime that cannot be built would; later requests find it stopped.
void stop_worker();
} // namespace test_hooks

} // namespace atspi
