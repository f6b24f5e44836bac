// Every text the device-change monitor shows the outside: its PulseAudio identity, log
// target, log messages and field names.
#pragma once

#include <string_view>

namespace device_monitor::names {

// The log target of each message pulse_monitor.cpp writes; the rig tests compare records against
// this exact text.
inline constexpr std::string_view kTarget = "device_monitor::linux";
inline constexpr std::string_view kMonitorThread = "device-monitor";
inline constexpr std::string_view kDebouncerThread = "device-debouncer";
inline constexpr const char* kContextName = "DovraneContext";
// A plain C string because pa_proplist_sets reads up to a terminating null, which a string_view
// does not promise.
inline constexpr const char* kApplicationName = "Pruv Device Monitor";

inline constexpr std::string_view kProplistFailed = "Failed to create PulseAudio proplist";
inline constexpr std::string_view kAppNameFailed = "Failed to set PulseAudio application name";
inline constexpr std::string_view kMainloopFailed = "Failed to create PulseAudio mainloop";
inline constexpr std::string_view kContextCreateFailed = "Failed to create PulseAudio context";
// A prefix, as is the next one: run_device_monitor copies it into a std::string and appends the
// error text, so the colon and space at the end belong to the message.
inline constexpr std::string_view kConnectFailed = "Failed to connect to PulseAudio: ";   // + PAErr(n)
inline constexpr std::string_view kStartFailed = "Failed to start PulseAudio mainloop: "; // + PAErr(n)
inline constexpr std::string_view kContextReady = "PulseAudio context ready";
inline constexpr std::string_view kContextFailed = "PulseAudio context failed";
inline constexpr std::string_view kContextTimeout = "Timeout waiting for PulseAudio context";
inline constexpr std::string_view kSubscribeFailed = "Failed to subscribe to PulseAudio events";
// Logged once the subscription and the first server query have been issued. The rig tests wait for
// this exact text before they change anything.
inline constexpr std::string_view kStarted = "monitor_device_change_started";
// Logged only when a monitor that had started is stopped; a run that ended earlier, for example on
// a failed connect, does not log it.
inline constexpr std::string_view kStopped = "monitor_device_change_stopped";

inline constexpr std::string_view kDefaultSourceChanged = "default_source_changed";
inline constexpr std::string_view kDefaultSinkChanged = "default_sink_changed";
inline constexpr std::string_view kDefaultSinkPortChanged = "default_sink_port_changed";
inline constexpr std::string_view kFieldDefaultSource = "dovrane.audio.default_source";
inline constexpr std::string_view kFieldDefaultSink = "dovrane.audio.default_sink";
inline constexpr std::string_view kFieldDefaultSinkHeadphone = "dovrane.audio.default_sink_headphone";

} // namespace device_monitor::names
