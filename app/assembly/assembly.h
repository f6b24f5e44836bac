// The assembled program: the shell with single-instance handling, deep links, kept window
// geometry, global shortcuts and autostart; the shared state objects; desktop notifications
// and the clipboard; the command dispatcher, the window-event handler and the setup step.
// Runs the loop on the calling thread (the main thread) and gives the exit status.
#pragma once

#include <string_view>

namespace quelto {

inline constexpr std::string_view msg_no_session_bus =
    "no session bus: a second launch will not find this instance; running as the first";
inline constexpr std::string_view msg_context_failed = "the generated application context panicked during creation";
inline constexpr std::string_view msg_stopping_recording = "stopping the running recording before exit";
inline constexpr int context_failure_status = 101;

// After the process start (probe, display back-end, panic hook, logging).
int run_application(int argc, char** argv);

} // namespace quelto
