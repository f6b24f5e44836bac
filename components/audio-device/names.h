// Every text the audio-device component shows the outside: client names, log targets and
// messages, error texts.
#pragma once

#include <string_view>

namespace audio_device::names {

// Collects the fixed texts that the component passes to the server, to the log and into its
// errors. Some are complete messages, while those ending in a colon and a space are prefixes to
// which the caller appends a detail.
inline constexpr std::string_view kDeviceClient = "dovrane-audio-device";
inline constexpr std::string_view kHeadphoneCheckClient = "dovrane-headphone-check";
inline constexpr std::string_view kMicListClient = "dovrane-mic-list";

inline constexpr std::string_view kTarget = "audio_device";
// The headphone check logs here at debug level; a failed restore of the default source goes to
// kTarget as a warning.
inline constexpr std::string_view kLinuxTarget = "audio_device::linux";

// Error texts (AudioDeviceError).
inline constexpr std::string_view kAudioSystemPrefix = "Audio system error: ";
// Added by display() in front of the error's own text, so a refused source reads "Failed to set
// default device: Failed to set default source: " and then the name.
inline constexpr std::string_view kSetDefaultPrefix = "Failed to set default device: ";
inline constexpr std::string_view kMainloopFailed = "Failed to create PulseAudio mainloop";
inline constexpr std::string_view kContextFailed = "Failed to create PulseAudio context";
inline constexpr std::string_view kConnectFailed = "Failed to connect to PulseAudio: "; // + PAErr(n)
inline constexpr std::string_view kStartFailed = "Failed to start mainloop: ";          // + PAErr(n)
inline constexpr std::string_view kConnectionTimeout = "PulseAudio connection timeout";
inline constexpr std::string_view kConnectionFailed = "PulseAudio connection failed";
// Used when the server query could not even be started, not when its answer is late.
inline constexpr std::string_view kRequestRefused = "PulseAudio refused the request";
inline constexpr std::string_view kSetDefaultSourceFailed = "Failed to set default source: "; // + name

// Log messages.
inline constexpr std::string_view kRestoreFailed = "bluetooth_input_restore_default_failed";
inline constexpr std::string_view kHeadphoneConnectFailed = "failed_to_connect_to_pulseaudio";
inline constexpr std::string_view kHeadphoneStartFailed = "failed_to_start_mainloop";
inline constexpr std::string_view kHeadphoneTimeout = "pulseaudio_connect_timeout";
inline constexpr std::string_view kHeadphoneContextFailed = "pulseaudio_context_connection_failed";

inline constexpr const char* kDeviceBusProperty = "device.bus";

} // namespace audio_device::names
