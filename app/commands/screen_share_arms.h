// The screen-share sampling command: with the capture_shared_screens setting on, each call
// inspects the meeting windows afresh (on the blocking pool, holding the Sampler's lock so
// samplings run one at a time) and looks for one where someone presents. This desktop cannot
// capture such a window, so a sampling answers "off", "none" or the unsupported failure.
#pragma once

#include <mutex>
#include <string_view>

#include "shell/ipc.h"

namespace quelto {

class Dispatcher;

inline constexpr std::string_view text_capture_unsupported = "screen share capture is not supported on this platform";

// The managed sampler: one lock held by a sampling from its start to its answer. Nothing
// outlives a sampling.
struct Sampler {
    std::mutex lock;
};

void app_screen_share_capture_arm(const Dispatcher& dispatcher, const shell::Call& call);

} // namespace quelto
