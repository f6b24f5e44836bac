// One change of the audio devices, and where a device-change monitor delivers it.
#pragma once

#include "runtime/cancel.h"
#include "runtime/channel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace device_monitor {

struct DefaultInputChanged {
    bool operator==(const DefaultInputChanged&) const = default;
};
struct DefaultOutputChanged {
    // The new default output is a headphone or headset, is not, or no answer.
    std::optional<bool> headphone;
    bool operator==(const DefaultOutputChanged&) const = default;
};
struct DeviceListChanged {
    bool operator==(const DeviceListChanged&) const = default;
};

// The alternative's position is the event's kind: 0 input, 1 output, 2 list.
using DeviceEvent = std::variant<DefaultInputChanged, DefaultOutputChanged, DeviceListChanged>;

inline std::uint8_t event_kind(const DeviceEvent& event) {
    return static_cast<std::uint8_t>(event.index());
}

std::string describe(const DeviceEvent& event);

// The caller's channel: unbounded (the application) or bounded (a recording, capacity 1).
// Delivery is a blocking send whose failure is ignored.
class DeviceEventSender {
public:
    enum class Mode { Unbounded, Bounded };

    static DeviceEventSender unbounded(qrt::Sender<DeviceEvent> sender) {
        return DeviceEventSender(Mode::Unbounded, std::move(sender));
    }
    static DeviceEventSender bounded(qrt::Sender<DeviceEvent> sender) {
        return DeviceEventSender(Mode::Bounded, std::move(sender));
    }

    Mode mode() const { return m_mode; }
    // Waits while a bounded channel is full; false when the receiver is gone.
    bool send(DeviceEvent event) const { return m_sender.send(std::move(event)); }
    // The same, giving up (false) once `cancel` is set.
    bool send(DeviceEvent event, const qrt::CancelToken& cancel) const {
        return !m_sender.send(std::move(event), cancel).has_value();
    }

private:
    DeviceEventSender(Mode mode, qrt::Sender<DeviceEvent> sender)
        : m_mode(mode), m_sender(std::move(sender)) {}

    Mode m_mode;
    qrt::Sender<DeviceEvent> m_sender;
};

} // namespace device_monitor
