// Test-only: an ALSA configuration of the test's own. Writes $HOME/.asoundrc in a private
// folder with a file-plugin microphone (and whatever else the test adds), points PulseAudio at
// a socket that does not exist (so neither our PulseAudio client nor ALSA's pulse plugin
// reaches a server) and makes ALSA reload its configuration.
#pragma once

#include "testing/rig.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace audio_testing {

// Interleaved little-endian f32 frames of a sine on every channel.
inline std::vector<float> sine_frames(double freq, double amplitude, unsigned rate, unsigned channels,
                                      std::size_t frames) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

inline void write_raw(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

class AlsaRig {
public:
    // `infile`: raw samples the microphone "testmic" ("Test Mic") delivers, in whatever format
    // the stream opens with. `extra` is appended to the configuration.
    explicit AlsaRig(const std::string& extra = {}, bool with_mic = true)
        : m_env({{"HOME", m_dir.path().string()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"PULSE_SERVER", "unix:" + (m_dir / "no-pulse").string()}}) {
        testkit::write_file(m_dir / ".asoundrc", (with_mic ? mic_config() : std::string()) + extra);
        testkit::write_file(infile(), "");
        snd_config_update_free_global();
    }
    ~AlsaRig() { snd_config_update_free_global(); }

    std::string mic_config() const {
        return "pcm.testmic {\n"
               "  type file\n"
               "  slave.pcm \"null\"\n"
               "  file \"/dev/null\"\n"
               "  infile \"" + infile().string() + "\"\n"
               "  format \"raw\"\n"
               "  hint { show on description \"Test Mic\" }\n"
               "}\n";
    }

    // Definitions beside the microphone, as a system's plugin packages add them: a rate
    // converter, a bridge to another sound server and a mixer over the microphone, none of
    // which is a microphone, and an alias of the microphone ("Test Alias Mic"), which is one.
    static std::string plugin_config() {
        return "pcm.testrate {\n  type rate\n  slave.pcm \"testmic\"\n"
               "  hint { show on description \"Test Rate Converter Plugin\" }\n}\n"
               "pcm.testbridge {\n  type pulse\n  hint { show on description \"Test Bridge To A Sound Server\" }\n}\n"
               "pcm.testupmix {\n  type upmix\n  slave.pcm \"testmic\"\n"
               "  hint { show on description \"Test Upmix Plugin\" }\n}\n"
               "pcm.testalias {\n  type asym\n  capture.pcm \"testmic\"\n  playback.pcm \"null\"\n"
               "  hint { show on description \"Test Alias Mic\" }\n}\n";
    }

    std::filesystem::path infile() const { return m_dir / "mic.raw"; }
    const testkit::TempDir& dir() const { return m_dir; }

private:
    testkit::TempDir m_dir;
    testkit::ScopedEnv m_env;
};

} // namespace audio_testing
