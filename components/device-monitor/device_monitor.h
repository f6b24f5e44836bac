// The device-change monitor: watches the PulseAudio server for default-source, default-sink
// (and its headphone port) and device-list changes and delivers them, debounced by one second
// per kind, into the caller's channel.
//
// Contract: start_device_monitor (any normal thread) spawns a detached debouncer thread and a
// monitor thread that owns its own PulseAudio connection, and returns at once. The handle's
// stop() (or its destruction) signals the monitor thread and joins it; it returns within about
// 5 s even when the server accepts the socket but never answers. The debouncer ends by itself
// once the monitor is gone, after delivering what was already due.
#pragma once

#include "device_monitor/device_event.h"
#include "runtime/runtime.h"

#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace device_monitor {

class DeviceMonitorHandle {
public:
    DeviceMonitorHandle(qrt::Sender<std::monostate> stop_sender, std::jthread monitor_thread)
        : m_stop_sender(std::move(stop_sender)), m_monitor_thread(std::move(monitor_thread)) {}
    DeviceMonitorHandle(DeviceMonitorHandle&& other) noexcept
        : m_stop_sender(std::exchange(other.m_stop_sender, std::nullopt)),
          m_monitor_thread(std::exchange(other.m_monitor_thread, std::nullopt)) {}
    DeviceMonitorHandle& operator=(DeviceMonitorHandle&& other) noexcept {
        if (this != &other) {
            stop();
            m_stop_sender = std::exchange(other.m_stop_sender, std::nullopt);
            m_monitor_thread = std::exchange(other.m_monitor_thread, std::nullopt);
        }
        return *this;
    }
    DeviceMonitorHandle(const DeviceMonitorHandle&) = delete;
    DeviceMonitorHandle& operator=(const DeviceMonitorHandle&) = delete;
    ~DeviceMonitorHandle() { stop(); }

    // Sends the stop signal and waits for the monitor thread. Idempotent.
    void stop();

private:
    std::optional<qrt::Sender<std::monostate>> m_stop_sender;
    std::optional<std::jthread> m_monitor_thread;
};

DeviceMonitorHandle start_device_monitor(DeviceEventSender output);

// Releases the monitor (the same as destroying the handle).
inline void stop_device_monitor(DeviceMonitorHandle& handle) { handle.stop(); }

} // namespace device_monitor
