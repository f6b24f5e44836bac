/*
 * Lists ALSA PCM devices and works out which stream configurations they accept. Device names come
 * from ALSA's name hints; a device is opened only when its configurations are asked for, and its
 * hardware parameter space is then reduced to a default or a short list of choices. The host holds
 * a reference to ALSA's configuration tree for its whole life and uses it to look up how a PCM is
 * defined, which decides whether it is listed as an input. ALSA failures come back as error
 * results, except that the default device lookup falls back to a fixed entry.
 */
#include "audio_utils/alsa_layer.h"

#include "audio_utils/detail/alsa_pcm.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace audio_utils {

namespace {

using Kind = AlsaError::Kind;
using detail::kFormats;
using detail::new_hw_params;
using detail::open_pcm;

// The configuration space of a device in one direction.
struct ConfigSpace {
    // Never empty in a space returned by config_space, which default_config relies on.
    std::vector<SampleFormat> formats; // preference order
    unsigned channels_min = 0, channels_max = 0;
    unsigned rate_min = 0, rate_max = 0;
    std::optional<BufferSizeRange> period;
};

// Asks for the full, unrestricted space and narrows nothing, so formats, channels and rates are
// each tested on their own. A combination of values from these ranges is therefore not guaranteed
// to be accepted together.
AlsaResult<ConfigSpace> config_space(const std::string& id, snd_pcm_stream_t direction) {
    auto pcm = open_pcm(id, direction);
    if (!pcm) return qrt::unexpected(std::move(pcm).error());
    auto hw = new_hw_params();
    if (int rc = snd_pcm_hw_params_any(pcm->get(), hw.get()); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_pcm_hw_params_any", rc));
    ConfigSpace space;
    for (const auto& f : kFormats)
        if (snd_pcm_hw_params_test_format(pcm->get(), hw.get(), f.alsa) == 0) space.formats.push_back(f.ours);
    // Receives ALSA's rounding direction for inexact limits. The calls require it, but the value
    // is not used.
    int dir = 0;
    if (snd_pcm_hw_params_get_channels_min(hw.get(), &space.channels_min) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw.get(), &space.channels_max) < 0 ||
        snd_pcm_hw_params_get_rate_min(hw.get(), &space.rate_min, &dir) < 0 ||
        snd_pcm_hw_params_get_rate_max(hw.get(), &space.rate_max, &dir) < 0)
        return qrt::unexpected(AlsaError(Kind::backend_specific, "the device reports no channel or rate range"));
    snd_pcm_uframes_t pmin = 0, pmax = 0;
    // The period range is optional: if either call fails, it stays empty and the device is still
    // usable.
    if (snd_pcm_hw_params_get_period_size_min(hw.get(), &pmin, &dir) == 0 &&
        snd_pcm_hw_params_get_period_size_max(hw.get(), &pmax, &dir) == 0) {
        // Frame counts are unsigned long, 64 bits wide on many platforms; a plain cast of a larger
        // value would wrap to a small one.
        const auto clamp32 = [](snd_pcm_uframes_t v) {
            return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX));
        };
        space.period = BufferSizeRange{clamp32(pmin), clamp32(pmax)};
    }
    if (space.formats.empty() || space.channels_max == 0 || space.rate_max == 0)
        return qrt::unexpected(AlsaError(Kind::stream_type_not_supported,
                                         "the device offers no usable configuration in this direction"));
    return space;
}

std::uint16_t pick_channels(const ConfigSpace& s, unsigned wanted) {
    // The lower bound of 1 rules out a zero channel count. A mono device asked for 2 yields 1. The
    // cap keeps the narrowing cast from wrapping: 70000 becomes 65535, not 4464.
    unsigned c = std::clamp(wanted, std::max(s.channels_min, 1u), std::max(s.channels_max, 1u));
    return static_cast<std::uint16_t>(std::min(c, 65535u));
}

// A device limited to 8000..44100 Hz that is asked for 48000 yields 44100.
unsigned pick_rate(const ConfigSpace& s, unsigned wanted) { return std::clamp(wanted, s.rate_min, s.rate_max); }

// The layer's default: the preferred format, 48 kHz (or the nearest the device allows) and
// stereo (or the nearest channel count).
StreamConfig default_config(const ConfigSpace& s) {
    StreamConfig c;
    c.format = s.formats.front();
    c.channels = pick_channels(s, 2);
    c.sample_rate = pick_rate(s, 48000);
    c.buffer_size = s.period;
    return c;
}

// hints --------------------------------------------------------------------------------------

struct Hint {
    std::string name;
    std::optional<std::string> description;
    Direction direction;
};

// ALSA returns a malloc'ed string that the caller must free, or null when the hint lacks the
// field, so the text is copied before it is released.
std::optional<std::string> hint_field(const void* hint, const char* field) {
    char* value = snd_device_name_get_hint(hint, field);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

AlsaResult<std::vector<Hint>> read_hints() {
    void** hints = nullptr;
    // Card -1 asks for the hints of all cards. The result is an array ended by a null pointer.
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_device_name_hint", rc));
    std::vector<Hint> out;
    for (void** h = hints; *h; ++h) {
        auto name = hint_field(*h, "NAME");
        if (!name || name->empty()) continue;
        auto ioid = hint_field(*h, "IOID");
        // ALSA leaves IOID out for a PCM that works in both directions. An empty optional equals
        // neither string, so such entries stay Both.
        Direction dir = Direction::Both;
        if (ioid == "Input") dir = Direction::Input;
        else if (ioid == "Output") dir = Direction::Output;
        out.push_back({std::move(*name), hint_field(*h, "DESC"), dir});
    }
    snd_device_name_free_hint(hints);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Devices and host

std::string AlsaDevice::name() const {
    if (!m_description || m_description->empty()) return m_id;
    // ALSA descriptions may span several lines, and only the first is used. Without a newline,
    // find returns npos and substr takes the whole text.
    return m_description->substr(0, m_description->find('\n'));
}

AlsaResult<StreamConfig> AlsaDevice::default_input_config() const {
    auto space = config_space(m_id, SND_PCM_STREAM_CAPTURE);
    if (!space) return qrt::unexpected(std::move(space).error());
    return default_config(*space);
}

AlsaResult<StreamConfig> AlsaDevice::default_output_config() const {
    auto space = config_space(m_id, SND_PCM_STREAM_PLAYBACK);
    if (!space) return qrt::unexpected(std::move(space).error());
    return default_config(*space);
}

// Tries stereo, mono and the maximum channel count with 48000, 44100 and the maximum rate for each
// format. Clamping can fold several of these into one, so duplicates are dropped, as is the
// default configuration. A device with one format, fixed at stereo and 48 kHz, therefore gives an
// empty list.
AlsaResult<std::vector<StreamConfig>> AlsaDevice::supported_output_configs() const {
    auto space = config_space(m_id, SND_PCM_STREAM_PLAYBACK);
    if (!space) return qrt::unexpected(std::move(space).error());
    std::vector<StreamConfig> out;
    const StreamConfig first = default_config(*space);
    for (SampleFormat f : space->formats)
        for (unsigned ch : {2u, 1u, space->channels_max})
            for (unsigned rate : {48000u, 44100u, space->rate_max}) {
                StreamConfig c{pick_channels(*space, ch), pick_rate(*space, rate), space->period, f};
                if (c != first && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
            }
    return out;
}

AlsaResult<AlsaHost> AlsaHost::open() {
    snd_config_t* top = nullptr;
    // Takes a reference that keeps the tree alive even if ALSA reloads its configuration; the
    // destructor gives it back.
    if (int rc = snd_config_update_ref(&top); rc < 0)
        return qrt::unexpected(AlsaError::from_call(Kind::backend_specific, "snd_config_update_ref", rc));
    return AlsaHost(top);
}

// The source is left with null, so the reference is released only once.
AlsaHost::AlsaHost(AlsaHost&& other) noexcept : m_config(std::exchange(other.m_config, nullptr)) {}

AlsaHost& AlsaHost::operator=(AlsaHost&& other) noexcept {
    // Without this test a self-move would release the reference and then keep the dangling
    // pointer.
    if (this != &other) {
        if (m_config) snd_config_unref(m_config);
        m_config = std::exchange(other.m_config, nullptr);
    }
    return *this;
}

AlsaHost::~AlsaHost() {
    if (m_config) snd_config_unref(m_config);
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::devices() const {
    auto hints = read_hints();
    if (!hints) return qrt::unexpected(std::move(hints).error());
    std::vector<AlsaDevice> out;
    for (auto& h : *hints) out.emplace_back(std::move(h.name), std::move(h.description), h.direction);
    return out;
}

namespace {
AlsaResult<std::vector<AlsaDevice>> filter_devices(AlsaResult<std::vector<AlsaDevice>> all, Direction skip) {
    // A failed enumeration passes through unchanged. Otherwise only the opposite direction is
    // dropped, so devices marked Both appear in the input and the output list.
    if (!all) return all;
    std::vector<AlsaDevice> out;
    for (auto& d : *all)
        if (d.direction() != skip) out.push_back(std::move(d));
    return out;
}

std::optional<AlsaDevice> default_device() {
    auto hints = read_hints();
    if (hints)
        for (auto& h : *hints)
            if (h.name == "default") return AlsaDevice("default", std::move(h.description), Direction::Both);
    // Reached when the hints fail or have no "default" entry. A device is returned in either case,
    // so having one does not prove that it can be opened.
    return AlsaDevice("default", std::string(default_device_name), Direction::Both);
}
} // namespace

namespace {
// Definitions a user sets up as a capture device of their own: hardware access, an alias or a
// split of one, a software volume on one, or a file. Every other plugin type converts, mixes,
// processes or bridges to another sound server.
constexpr std::array<std::string_view, 8> device_types = {"hw", "plug", "dsnoop", "asym", "empty", "hooks", "softvol",
                                                          "file"};

std::optional<std::string> definition_type(snd_config_t* top, const std::string& name) {
    snd_config_t* definition = nullptr;
    // The search returns an expanded copy that belongs to the caller, hence the delete below. A
    // null tree, as in a moved-from host, counts as not found.
    if (!top || snd_config_search_definition(top, "pcm", name.c_str(), &definition) < 0) return std::nullopt;
    std::optional<std::string> type;
    snd_config_t* node = nullptr;
    const char* text = nullptr;
    if (snd_config_search(definition, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0 && text)
        type = text;
    // The text points into this copy, so it has to be stored in the string before the delete.
    snd_config_delete(definition);
    return type;
}
} // namespace

bool AlsaHost::is_capture_device(const AlsaDevice& device) const {
    const std::string& id = device.id();
    // Accepted by name, before any lookup, so the default device stays listed even when its
    // definition leads to a sound server.
    if (id == "default") return true;
    // Names bound to a sound card ("hw:CARD=PCH,DEV=0", "sysdefault:CARD=PCH", ...) are its devices.
    if (const auto colon = id.find(':'); colon != std::string::npos && id.find("CARD=", colon) != std::string::npos)
        return true;
    // Other names are judged by the type of their definition. One that cannot be resolved has no
    // type and is left out.
    const auto type = definition_type(m_config, id);
    return type && std::find(device_types.begin(), device_types.end(), *type) != device_types.end();
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::input_devices() const {
    auto all = filter_devices(devices(), Direction::Output);
    if (!all) return all;
    std::erase_if(*all, [this](const AlsaDevice& d) { return !is_capture_device(d); });
    return all;
}

AlsaResult<std::vector<AlsaDevice>> AlsaHost::output_devices() const {
    // Outputs are filtered by direction only; the definition type check applies to inputs alone.
    return filter_devices(devices(), Direction::Input);
}

std::optional<AlsaDevice> AlsaHost::default_input_device() const { return default_device(); }
std::optional<AlsaDevice> AlsaHost::default_output_device() const { return default_device(); }

} // namespace audio_utils
