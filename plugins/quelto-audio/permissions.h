// Permission requests: open the microphone or the system audio once through the capture
// services, close it again at once, and tell whether the opening worked. Blocking (up to the
// capture starts' own limits); call from a worker thread. Nothing is logged or kept.
#pragma once

#include <optional>
#include <string>

namespace quelto_audio {

// Nothing on success; otherwise the capture error's text, e.g. "no input device found".
std::optional<std::string> request_microphone_access();

// Plays silence on the default output while system-audio capture starts and stops. Nothing on
// success; otherwise "system audio capture initialization failed: " and the start's error.
std::optional<std::string> request_system_audio_access();

} // namespace quelto_audio
