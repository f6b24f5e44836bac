// The device client: one short-lived PulseAudio connection per question, listing sinks and
// sources with their bus, and the server's default input.
//
// Contract: every function here blocks its caller and may run on any normal thread, never on
// a PulseAudio main-loop thread. Nothing is cached and no thread outlives a call.
#pragma once

#include "audio_utils/pulse.h"
#include "runtime/expected.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace audio_device {

enum class DeviceKind { Input, Output };
enum class DeviceBus { Usb, Bluetooth, Hdmi, Pci, Other };

struct AudioDevice {
    std::string name;
    std::string description;
    std::optional<float> volume; // outputs only; 1.0 is the server's normal volume
    DeviceKind kind = DeviceKind::Input;
    bool is_default = false;
    std::optional<bool> muted; // outputs only
    DeviceBus bus = DeviceBus::Other;

    bool operator==(const AudioDevice&) const = default;
};

struct AudioDeviceError {
    enum class Kind { SetDefault, AudioSystem };
    Kind kind;
    std::string text;

    // As the error side of a DeviceResult.
    static qrt::Unexpected<AudioDeviceError> audio_system(std::string_view text) {
        return {{Kind::AudioSystem, std::string(text)}};
    }
    static qrt::Unexpected<AudioDeviceError> set_default(std::string_view text) {
        return {{Kind::SetDefault, std::string(text)}};
    }
    // "Audio system error: ..." or "Failed to set default device: ...".
    std::string display() const;
};

// A value or the component's error.
template <class T> using DeviceResult = qrt::Expected<T, AudioDeviceError>;
using DeviceStatus = DeviceResult<std::monostate>;

// A threaded main loop and a context under a client name. Dropping it closes it: lock,
// disconnect, unlock, stop the loop, release context and loop.
class PulseClient {
public:
    explicit PulseClient(audio_utils::PulseConnection connection)
        : m_connection(std::move(connection)) {}
    audio_utils::PulseConnection& connection() { return m_connection; }

private:
    audio_utils::PulseConnection m_connection;
};

DeviceResult<PulseClient> open_pulse_client(const std::string& name);
// Connects, starts the loop and waits at most 2 s for the context.
DeviceStatus connect_pulse_client(PulseClient& client);
// All sinks, then all sources (monitors left out), each group in the server's order.
DeviceResult<std::vector<AudioDevice>> list_pulse_devices(PulseClient& client);
// The default source as listed, or nothing when the server names none that is listed.
DeviceResult<std::optional<AudioDevice>> default_input_device();

// The bus of a "device.bus" value (absent: Other).
DeviceBus classify_bus(const std::optional<std::string>& value);

} // namespace audio_device
