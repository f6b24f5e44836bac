/*
 * Chooses the microphone input, from PulseAudio first and from ALSA when the PulseAudio query
 * fails or lists no sources, and names inputs for display. Both resolvers build one ordered
 * candidate list (preferred, default, then the rest) and take the first entry that is not excluded
 * and can be found. init_mic_device() takes no audio host lock of its own;
 * init_mic_device_locked() wraps it in one.
 */
#include "audio_mic/mic_devices.h"

#include "log/log.h"
#include "audio_device/pulse_sources.h"

#include <algorithm>

namespace audio_actual {

using audio_device::is_excluded_input;
using audio_utils::AlsaDevice;

// The device is dropped before the host it came from, both under the audio host lock. The hand-off
// goes last, after the lock taken here has been released.
AlsaMic::~AlsaMic() {
    {
        audio_utils::AudioHostGuard lock;
        device.reset();
        host.reset();
    }
    bluetooth_handoff.reset(); // its last release may restore the default source
}

// Keeps the candidates in order of preference without duplicates: the first occurrence holds the
// place. With preferred "USB", default "USB" and inputs "Built-in" and "USB", the list becomes
// "USB", "Built-in". Only the text is known here, so the exclusion check gets no id.
void push_mic_candidate(std::vector<std::string>& candidates, std::string_view text) {
    if (text.empty() || is_excluded_input(std::nullopt, text)) return;
    if (std::find(candidates.begin(), candidates.end(), text) != candidates.end()) return;
    candidates.emplace_back(text);
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The optional tells two failures apart. nullopt means PulseAudio gave no sources, and the caller
// goes on to ALSA; an error inside it means sources exist but no candidate was left, and the
// caller returns that without trying ALSA.
std::optional<MicDeviceResult> resolve_pulse(const std::optional<std::string>& preferred,
                                             const std::vector<std::string>& excluded) {
    auto list = audio_device::query_pulse_sources();
    if (!list || list->sources.empty()) return std::nullopt;

    // The default is given as a source name, while candidates are matched by description, so it is
    // translated first. A default that is not in the list adds no candidate.
    std::optional<std::string> default_description;
    if (list->default_source)
        for (const auto& s : list->sources)
            if (s.name == *list->default_source) {
                default_description = s.description;
                break;
            }

    std::vector<std::string> candidates;
    if (preferred) push_mic_candidate(candidates, *preferred);
    if (default_description) push_mic_candidate(candidates, *default_description);
    for (const auto& s : list->sources) push_mic_candidate(candidates, s.description);

    // Sources that share a description count as one candidate, and the first one listed is taken.
    // A preferred name that matches no source is passed over.
    for (const auto& candidate : candidates) {
        if (contains(excluded, candidate)) continue;
        for (const auto& s : list->sources)
            if (s.description == candidate) {
                qlog::info(mic_log_target, ev_mic_input_initialized_pulse,
                           {{"device_name", s.description}, {"pulse_source", s.name}});
                return MicDeviceResult(PulseMic{s.name, s.description});
            }
    }
    return MicDeviceResult(qrt::unexpected(CaptureError(CaptureError::Code::MicOpenFailed)));
}

struct Listed {
    AlsaDevice device;
    std::string name;
};

// A failed enumeration gives an empty list, just like a system without inputs.
std::vector<Listed> list_inputs(const audio_utils::AlsaHost& host) {
    std::vector<Listed> out;
    if (auto devices = host.input_devices())
        for (auto& d : *devices) {
            // Read before the device is moved into the entry.
            std::string name = d.name();
            out.push_back({std::move(d), std::move(name)});
        }
    return out;
}

MicDeviceResult resolve_alsa(const std::optional<std::string>& preferred, const std::vector<std::string>& excluded) {
    const auto fail = [](CaptureError::Code code) { return MicDeviceResult(qrt::unexpected(CaptureError(code))); };
    auto opened = audio_utils::AlsaHost::open();
    if (!opened) return fail(CaptureError::Code::NoInputDevice);
    auto host = std::make_shared<audio_utils::AlsaHost>(std::move(*opened));

    const std::vector<Listed> listed = list_inputs(*host);
    std::optional<std::string> default_id, default_name;
    if (auto d = host->default_input_device()) {
        default_id = d->id();
        default_name = d->name();
    }

    std::vector<std::string> candidates;
    if (preferred) push_mic_candidate(candidates, *preferred);
    if (default_name) push_mic_candidate(candidates, *default_name);
    for (const auto& l : listed) push_mic_candidate(candidates, l.name);

    for (const auto& candidate : candidates) {
        if (contains(excluded, candidate)) continue;
        const bool is_default = default_name && candidate == *default_name;

        // The lookup goes from the most exact match to the least: the default by id, which tells
        // it from other devices of the same name; then the first listed entry with that name; then
        // a fresh enumeration, for a device that was not in the first list; and last the default,
        // asked of the host again.
        std::optional<AlsaDevice> found;
        if (is_default && default_id)
            for (const auto& l : listed)
                if (l.device.id() == *default_id) {
                    found = l.device;
                    break;
                }
        if (!found)
            for (const auto& l : listed)
                if (l.name == candidate) {
                    found = l.device;
                    break;
                }
        if (!found)
            for (const auto& l : list_inputs(*host))
                if (l.name == candidate) {
                    found = l.device;
                    break;
                }
        if (!found && is_default) found = host->default_input_device();
        if (!found) {
            qlog::warn(mic_log_target, ev_mic_candidate_unresolved, {{"device_name", candidate}});
            continue;
        }
        // Checked again now that the id is known; the candidate list was filtered by name alone.
        if (is_excluded_input(found->id(), found->name())) continue;

        auto config = found->default_input_config();
        // A device without a usable default configuration does not end the search; the next
        // candidate is tried.
        if (!config) {
            qlog::error(mic_log_target, ev_mic_default_config_failed,
                        {{"error", config.error().text()},
                         {"error.type", config.error().type()},
                         {"device_name", candidate}});
            continue;
        }
        qlog::info(mic_log_target, ev_mic_input_initialized,
                   {{"dovrane.audio.sample_rate_hz", config->sample_rate}, {"device_name", candidate}});
        // The host moves into the record, so it stays alive beside the device. Moving it inside
        // the loop works only because this path returns.
        return MicDeviceResult(AlsaMic(std::move(*found), std::move(host), *config));
    }
    // NoInputDevice means there was neither a default nor a listed input. Inputs that exist but
    // were all excluded or unusable give MicOpenFailed.
    return fail(!default_name && listed.empty() ? CaptureError::Code::NoInputDevice
                                                : CaptureError::Code::MicOpenFailed);
}

} // namespace

MicDeviceResult init_mic_device(const std::optional<std::string>& preferred, const std::vector<std::string>& excluded) {
    if (auto pulse = resolve_pulse(preferred, excluded)) return std::move(*pulse);
    return resolve_alsa(preferred, excluded);
}

// Inputs with the same label appear once, so nameless ones share a single placeholder entry. On
// failure the list is empty.
std::vector<std::string> list_input_device_names() {
    std::vector<std::string> names;
    auto host = audio_utils::AlsaHost::open();
    // A failed open is put into the same result type as a failed enumeration, so both leave
    // through the one error branch below.
    auto devices = host ? host->input_devices()
                        : audio_utils::AlsaResult<std::vector<AlsaDevice>>(qrt::unexpected(std::move(host).error()));
    if (!devices) {
        qlog::error(mic_log_target, ev_mic_list_devices_failed, {{"error", devices.error().text()}});
        return names;
    }
    for (const auto& d : *devices) {
        std::string label = d.name();
        if (label.empty()) label = unknown_microphone;
        if (is_excluded_input(d.id(), label)) continue;
        if (!contains(names, label)) names.push_back(std::move(label));
    }
    return names;
}

std::string default_alsa_input_name() {
    audio_utils::AudioHostGuard lock;
    auto host = audio_utils::AlsaHost::open();
    if (!host) return std::string(unknown_microphone);
    auto device = host->default_input_device();
    if (!device) return std::string(unknown_microphone);
    std::string name = device->name();
    if (name.empty() || is_excluded_input(device->id(), name)) return std::string(unknown_microphone);
    return name;
}

// Falls back to ALSA when the query fails, when it gives no default, or when the default is not
// among the listed sources. Only the ALSA path takes the audio host lock.
std::string default_microphone_name() {
    if (auto list = audio_device::query_pulse_sources(); list && list->default_source)
        for (const auto& s : list->sources)
            if (s.name == *list->default_source) return s.description;
    return default_alsa_input_name();
}

} // namespace audio_actual
