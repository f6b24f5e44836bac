// The PulseAudio source listing: the inputs a user can choose (monitors of outputs, discard
// devices and duplicate labels left out) and the server's default source.
//
// Contract: query_pulse_sources blocks its caller (at most about 9 s), opens and closes its own
// connection, and may run on any normal thread except a PulseAudio loop thread.
#pragma once

#include "audio_utils/pulse.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_device {

struct PulseSourceInfo {
    std::string name;
    std::string description; // the label shown to the user
    bool operator==(const PulseSourceInfo&) const = default;
};

struct PulseSourceList {
    std::vector<PulseSourceInfo> sources;
    std::optional<std::string> default_source;
};

// True for inputs that must not be listed: the ALSA "null" device (by name), monitors of
// outputs and discard devices (by description).
bool is_excluded_input(std::optional<std::string_view> name, std::string_view description);

// Nothing when the connection cannot be set up.
std::optional<PulseSourceList> query_pulse_sources();

// On a connected, ready context whose loop runs.
PulseSourceList list_pulse_sources(audio_utils::PulseConnection& connection);

} // namespace audio_device
