// The dispatcher's arms of the stage feed: the shareable window list (answered from the
// blocking pool), and the start and stop of the feed, whose frames go to the main window's
// page as events.
#pragma once

#include <string_view>

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

inline constexpr std::string_view stage_frame_event = "stage-frame";
inline constexpr std::string_view stage_frame_gone_event = "stage-frame-gone";

// On a task worker: waits for the listing on the blocking pool.
void app_stage_windows_arm(const Dispatcher& dispatcher, const shell::Call& call);
// Inline on the dispatcher's thread; neither waits for the feed.
void app_stage_feed_start_arm(const Dispatcher& dispatcher, const shell::Call& call);
void app_stage_feed_stop_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
