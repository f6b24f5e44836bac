// The dispatcher's arms of the page-context and onboarding commands. app_set_context,
// app_set_degraded, onboarding_set and onboarding_done run on the thread that delivers page
// commands; onboarding_status and onboarding_request run on a task worker and wait for their
// blocking step (the permission probe, a device request) on the blocking pool. None holds the
// settings lock across a save, the tray refresh or a blocking step.
#pragma once

#include <string_view>

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

inline constexpr std::string_view onboarding_log_target = "quelto_desktop::onboarding";
inline constexpr std::string_view msg_autostart_not_changed = "could not change the autostart entry";

// Stores the page's language (reduced to a code) and restorable path when they differ; a
// change is saved, and a changed language refreshes the tray.
void app_set_context_arm(const Dispatcher& dispatcher, const shell::Call& call);
// Stores the flag and refreshes the tray, every call.
void app_set_degraded_arm(const Dispatcher& dispatcher, const shell::Call& call);

void onboarding_status_arm(const Dispatcher& dispatcher, const shell::Call& call);
void onboarding_request_arm(const Dispatcher& dispatcher, const shell::Call& call);
// "detect" stores, saves and refreshes the tray; "autostart" changes the entry (a failure is
// only logged) and refreshes the tray; any other key does nothing.
void onboarding_set_arm(const Dispatcher& dispatcher, const shell::Call& call);
void onboarding_done_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
