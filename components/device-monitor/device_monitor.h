// The device-change monitor: watches the PulseAudio server for default-source, default-sink
// (and its headphone port) and device-list changes and delivers them, debounced by one second
// per kind, into the caller's channel.
//
// Contract: start_device_monitor (any normal thread) spawns a debouncer thread and a monitor
// thread that owns its own PulseAudio connection, and returns at once. The handle's stop() (or
// its destruction) signals the monitor thread and joins it; it returns within about 5 s even
// when the server accepts the socket but never answers. The debouncer then ends once it has
// delivered what was already due, or at once when the caller's channel is full (the caller
// may be the one stopping, not reading), and is joined too.
#pragma once

#include "device_monitor/device_event.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"

#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace device_monitor {

class DeviceMonitorHandle {
public:
    struct Threads {
        std::jthread monitor;
        std::jthread debouncer;
        qrt::CancelToken stop_delivery; // ends a debouncer waiting on a full channel
    };
    DeviceMonitorHandle(qrt::Sender<std::monostate> stop_sender, Threads threads)
        : m_stop_sender(std::move(stop_sender)), m_threads(std::move(threads)) {}
    DeviceMonitorHandle(DeviceMonitorHandle&& other) noexcept
        : m_stop_sender(std::exchange(other.m_stop_sender, std::nullopt)),
          m_threads(std::exchange(other.m_threads, std::nullopt)) {}
    DeviceMonitorHandle& operator=(DeviceMonitorHandle&& other) noexcept {
        if (this != &other) {
            stop();
            m_stop_sender = std::exchange(other.m_stop_sender, std::nullopt);
            m_threads = std::exchange(other.m_threads, std::nullopt);
        }
        return *this;
    }
    DeviceMonitorHandle(const DeviceMonitorHandle&) = delete;
    DeviceMonitorHandle& operator=(const DeviceMonitorHandle&) = delete;
    ~DeviceMonitorHandle() { stop(); }

    // Sends the stop signal and waits for the monitor and debouncer threads. Idempotent.
    void stop();

private:
    std::optional<qrt::Sender<std::monostate>> m_stop_sender;
    std::optional<Threads> m_threads;
};

DeviceMonitorHandle start_device_monitor(DeviceEventSender output);

// Releases the monitor (the same as destroying the handle).
inline void stop_device_monitor(DeviceMonitorHandle& handle) { handle.stop(); }

} // namespace device_monitor
