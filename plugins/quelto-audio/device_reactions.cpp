/*
 * Turns device-monitor events into two reactions, each a loop that drains one channel until it
 * disconnects. The recording's loop forwards output changes as speaker notices; the other asks a
 * hook whether a recording runs and then reports input changes through a second hook. InputWatch
 * ties the second loop to a monitor of its own, with the channel as the link between them.
 */
#include "quelto_audio/device_reactions.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"
#include "runtime/thread.h"

#include <variant>

namespace quelto_audio {
namespace {

std::string_view headphone_text(std::optional<bool> headphone) {
    if (!headphone) return "none";
    return *headphone ? "true" : "false";
}

} // namespace

void capture_device_watcher(qrt::Receiver<device_monitor::DeviceEvent> events,
                            qrt::Sender<SpeakerNotice> notices) {
    while (auto event = events.recv()) {
        const auto* output = std::get_if<device_monitor::DefaultOutputChanged>(&*event);
        if (!output) continue; // input and list changes do not concern the room lane
        qlog::info(log_target_devices, msg_default_output_changed,
                   {{"headphone", headphone_text(output->headphone)}});
        notices.send(OutputChanged{output->headphone}); // a closed loop drops it
    }
}

void watch_input_changes(qrt::Receiver<device_monitor::DeviceEvent> events, const InputWatchHooks& hooks) {
    while (auto event = events.recv()) {
        if (!std::holds_alternative<device_monitor::DefaultInputChanged>(*event)) continue;
        // Asked anew for each event, so a change outside a recording is dropped rather than kept
        // for the next one. Without this hook nothing is ever reported.
        if (!hooks.is_recording || !hooks.is_recording()) continue;
        if (hooks.send_page_action) hooks.send_page_action(page_action_audio_device_changed);
    }
}

InputWatch::InputWatch(InputWatchHooks hooks) {
    // The only sender made here moves into the monitor, so this object holds no copy that would
    // keep the channel open. Events that arrive before the thread starts wait in the channel.
    auto [sender, receiver] = qrt::unbounded_channel<device_monitor::DeviceEvent>();
    m_monitor = std::make_unique<device_monitor::DeviceMonitorHandle>(
        device_monitor::start_device_monitor(device_monitor::DeviceEventSender::unbounded(std::move(sender))));
    m_thread = qrt::spawn_named(std::string(thread_devices),
                                [events = std::move(receiver), hooks = std::move(hooks)]() mutable {
                                    watch_input_changes(std::move(events), hooks);
                                });
}

InputWatch::~InputWatch() {
    // The channel disconnects once the monitor (and its debouncer) are gone; then the thread ends.
    m_monitor->stop();
    // The thread's lambda takes no stop token, so only the disconnect ends its loop; joining
    // before the monitor is stopped would wait on a channel that is still open.
    if (m_thread.joinable()) m_thread.join();
}

} // namespace quelto_audio
