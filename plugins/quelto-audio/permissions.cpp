/*
 * Tries out a capture by starting it and stopping it straight away, and reports the error's text
 * if a step of the opening fails. Only a capture that really started is handed to the matching
 * stop call.
 */
#include "quelto_audio/permissions.h"

#include "audio_actual/capture_types.h"
#include "audio_mic/mic_start.h"
#include "audio_utils/playback.h"
#include "audio_speaker/system_audio_start.h"

#include <utility>

namespace quelto_audio {

std::optional<std::string> request_microphone_access() {
    auto device = audio_actual::init_mic_device_locked(std::nullopt, {});
    if (!device) return device.error().text();
    auto capture = audio_actual::start_mic_capture(*device);
    if (!capture) return capture.error().text();
    audio_actual::stop_pulse_mic_thread(std::move(*capture));
    return std::nullopt;
}

std::optional<std::string> request_system_audio_access() {
    // Some systems only show the system audio while something plays.
    const audio_utils::SilentPlayback playback = audio_utils::start_silent_playback();
    // Kept in a variable instead of returned early, so that both outcomes reach the call that
    // stops the silent playback.
    std::optional<std::string> result;
    auto capture = audio_actual::start_speaker_capture(audio_actual::speaker_start_rate);
    if (capture) {
        audio_actual::stop_speaker_capture(std::move(*capture));
    } else {
        result = audio_actual::CaptureError::speaker_init(capture.error()).text();
    }
    playback.stop();
    return result;
}

} // namespace quelto_audio
