// Reactions to device changes: the recording's watcher passes default-output changes to the
// recorder loop, and the application's input watch tells the page when the default input
// changes during a recording.
//
// Contract:
// - capture_device_watcher() is the body of the detached thread "quelto-capture-devices" that
//   the recording start runs; it ends when its event channel disconnects (the recording's
//   monitor was stopped).
// - InputWatch owns the thread "quelto-devices" and its own device monitor; destroying it
//   stops the monitor and joins the thread. Its two hooks are called on that thread.
#pragma once

#include "device_monitor/device_event.h"
#include "device_monitor/device_monitor.h"
#include "quelto_audio/recorder_state.h"
#include "runtime/channel.h"

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace quelto_audio {

inline constexpr std::string_view msg_default_output_changed = "default_output_changed_retrying_speaker";
inline constexpr std::string_view page_action_audio_device_changed = "audio_device_changed";
inline constexpr std::string_view thread_capture_devices = "quelto-capture-devices";
inline constexpr std::string_view thread_devices = "quelto-devices";

void capture_device_watcher(qrt::Receiver<device_monitor::DeviceEvent> events,
                            qrt::Sender<SpeakerNotice> notices);

struct InputWatchHooks {
    std::function<bool()> is_recording;
    // Sends the page action "audio_device_changed" to the main window.
    std::function<void(std::string_view action)> send_page_action;
};

void watch_input_changes(qrt::Receiver<device_monitor::DeviceEvent> events, const InputWatchHooks& hooks);

class InputWatch {
public:
    // Starts the monitor and the thread.
    explicit InputWatch(InputWatchHooks hooks);
    ~InputWatch();
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

private:
    std::unique_ptr<device_monitor::DeviceMonitorHandle> m_monitor;
    std::jthread m_thread;
};

} // namespace quelto_audio
