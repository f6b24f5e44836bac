#pragma once

#include <optional>
#include <string>

namespace device_monitor::detail {

// What the monitor last saw; touched only on the PulseAudio loop thread.
struct MonitorState {
    std::optional<std::string> default_source;
    std::optional<std::string> default_sink;
    std::optional<bool> headphone;
};

// Whether a reported default name is a change to report; the first observation is only
// recorded, and a missing report changes nothing.
bool remember_default(std::optional<std::string>& stored, const char* reported);

} // namespace device_monitor::detail
