// Which microphone to open, and what the microphones are called.
//
// - init_mic_device() resolves the asked-for name, the default input or any other input to a
//   PulseAudio source or an ALSA device, skipping names that already failed. PulseAudio first;
//   ALSA only when PulseAudio cannot be asked or lists no source. Caller holds the audio host
//   lock (init_mic_device_locked in mic_start.h takes it).
// - list_input_device_names() / default_microphone_name() / default_alsa_input_name() answer
//   the page's microphone list; they never fail.
//
// Every function blocks its caller (PulseAudio questions up to about 9 s) and may run on any
// normal thread.
#pragma once

#include "audio_actual/alsa_input.h"
#include "audio_device/bluetooth_handoff.h"
#include "audio_actual/capture_types.h"
#include "runtime/expected.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace audio_actual {

inline constexpr std::string_view unknown_microphone = "Unknown Microphone";

inline constexpr std::string_view ev_mic_input_initialized_pulse = "mic_input_initialized_pulse";
inline constexpr std::string_view ev_mic_candidate_unresolved = "mic_candidate_device_unresolved";
inline constexpr std::string_view ev_mic_default_config_failed = "mic_default_input_config_failed";
inline constexpr std::string_view ev_mic_input_initialized = "mic_input_initialized";
inline constexpr std::string_view ev_mic_list_devices_failed = "mic_list_devices_failed";

struct PulseMic {
    std::string name;        // the server's source name
    std::string description; // the label shown to the user
};

// An ALSA input with its default input configuration. Dropping it releases the device and
// the host handle under the audio host lock, then the hand-off record.
class AlsaMic {
public:
    AlsaMic(audio_utils::AlsaDevice device, std::shared_ptr<audio_utils::AlsaHost> host, MicInputConfig config)
        : device(std::move(device)), host(std::move(host)), config(config) {}
    AlsaMic(AlsaMic&&) noexcept = default;
    AlsaMic& operator=(AlsaMic&&) noexcept = default;
    ~AlsaMic();

    std::optional<audio_utils::AlsaDevice> device; // taken out by the microphone start
    std::shared_ptr<audio_utils::AlsaHost> host;
    std::shared_ptr<audio_device::BluetoothHandoff> bluetooth_handoff;
    MicInputConfig config;
};

using MicDevice = std::variant<PulseMic, AlsaMic>;

using MicDeviceResult = qrt::Expected<MicDevice, CaptureError>;

MicDeviceResult init_mic_device(const std::optional<std::string>& preferred, const std::vector<std::string>& excluded);

// Appends `text` unless it is empty, an excluded input or already listed.
void push_mic_candidate(std::vector<std::string>& candidates, std::string_view text);

// The ALSA input names for display, deduplicated. Caller holds the audio host lock.
std::vector<std::string> list_input_device_names();
// The default microphone's label: PulseAudio's default source, else the ALSA default.
std::string default_microphone_name();
// The ALSA default input's display name, or "Unknown Microphone". Takes the host lock.
std::string default_alsa_input_name();

} // namespace audio_actual
