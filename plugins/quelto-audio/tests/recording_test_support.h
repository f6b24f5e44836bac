// Test support of whole recordings on the rig's PulseAudio: a frame sink that keeps what the
// loop sent, tone files played into the test microphone's feed or the speaker sink, a
// recording context under a temporary data folder, and WAV and tone checks.
#pragma once

#include "audio_testing/pactl.h"
#include "device_monitor/device_monitor.h"
#include "log/log.h"
#include "quelto_audio/recording.h"
#include "testing/rig.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <numbers>
#include <string>
#include <vector>

namespace recording_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CollectingSink final : public quelto_audio::FrameSink {
public:
    void send(std::vector<std::uint8_t> payload) override {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(std::move(payload));
        m_times.push_back(Clock::now());
        m_changed.notify_all();
    }
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
    }
    std::vector<std::vector<std::uint8_t>> frames() const {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(m_mutex);
        return m_times;
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_frames.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_frames;
    std::vector<Clock::time_point> m_times;
};

// A 48 kHz mono tone file made with sox.
inline std::filesystem::path make_tone(const testkit::TempDir& dir, int hz, int seconds, double volume = 0.5) {
    const auto path = dir / ("tone_" + std::to_string(hz) + "_" + std::to_string(seconds) + ".wav");
    if (!std::filesystem::exists(path)) {
        auto made = testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth",
                                  std::to_string(seconds), "sine", std::to_string(hz), "vol",
                                  std::to_string(volume)});
        EXPECT_EQ(made.status, 0) << made.err;
    }
    return path;
}

// Speech from espeak-ng, repeated to at least `seconds` and made a 48 kHz mono file peaking
// at -6 dBFS; empty when espeak-ng or sox fails.
inline std::optional<std::filesystem::path> make_speech(const testkit::TempDir& dir, int seconds) {
    const auto spoken = dir / "speech_16k.wav";
    const auto path = dir / ("speech_" + std::to_string(seconds) + ".wav");
    if (std::filesystem::exists(path)) return path;
    if (testkit::run({"espeak-ng", "-v", "en-us", "-s", "165", "-w", spoken.string(),
                      "Could you share the slide with the forecast again? I think the second column is "
                      "missing the December orders from the west coast."})
            .status != 0)
        return std::nullopt;
    SF_INFO info{};
    SNDFILE* file = sf_open(spoken.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    sf_close(file);
    const double length = static_cast<double>(info.frames) / std::max(info.samplerate, 1);
    const int repeats = length > 0 ? static_cast<int>(std::ceil(seconds / length)) : 1;
    if (testkit::run({"sox", spoken.string(), "-r", "48000", "-c", "1", "-b", "16", path.string(), "norm", "-6",
                      "repeat", std::to_string(std::max(repeats - 1, 0))})
            .status != 0)
        return std::nullopt;
    return path;
}

// Plays a file into a sink until the object dies (or the file ends: make it longer than the
// test can take to hear it).
inline std::unique_ptr<testkit::Child> play(const std::filesystem::path& file, const std::string& sink) {
    return testkit::Child::spawn({"paplay", "-d", sink, file.string()});
}

// The rig's device changes as a monitor of its own reports them, one debounce after each
// change: a test waits for one to know that every monitor has seen that change.
class DeviceEvents {
public:
    DeviceEvents() {
        qlog::Capture logs;
        auto [sender, receiver] = qrt::unbounded_channel<device_monitor::DeviceEvent>();
        m_events = std::move(receiver);
        m_monitor.emplace(device_monitor::start_device_monitor(
            device_monitor::DeviceEventSender::unbounded(std::move(sender))));
        EXPECT_TRUE(logs.wait_for("monitor_device_change_started", 30s)) << "the device monitor did not start";
    }
    // Waits for the next event equal to `wanted`, passing over others.
    bool next(const device_monitor::DeviceEvent& wanted, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        while (auto event = m_events.recv_until(deadline))
            if (*event == wanted) return true;
        return false;
    }

private:
    qrt::Receiver<device_monitor::DeviceEvent> m_events;
    std::optional<device_monitor::DeviceMonitorHandle> m_monitor;
};

// Column `which` (from 0) of a tab-separated line.
inline std::string tab_column(const std::string& line, int which) {
    std::size_t from = 0;
    for (int i = 0; i < which; ++i) from = line.find('\t', from) + 1;
    return line.substr(from, line.find('\t', from) - from);
}

// The non-empty lines a command prints.
inline std::vector<std::string> output_lines(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    const std::string text = testkit::run(args).out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Waits until every named sink has a stream playing to it. The speaker lane records the sink
// that programs play to at the start (the default one when it plays), so a player that is not
// connected yet would leave it on another sink.
inline bool wait_for_players(const std::vector<std::string>& sinks, std::chrono::milliseconds timeout) {
    return testkit::wait_until(
        [&] {
            std::vector<std::string> playing; // sink indexes with a stream
            for (const auto& line : output_lines({"pactl", "list", "short", "sink-inputs"}))
                playing.push_back(tab_column(line, 1));
            std::size_t found = 0;
            for (const auto& line : output_lines({"pactl", "list", "short", "sinks"}))
                if (std::find(sinks.begin(), sinks.end(), tab_column(line, 1)) != sinks.end() &&
                    std::find(playing.begin(), playing.end(), tab_column(line, 0)) != playing.end())
                    ++found;
            return found == sinks.size();
        },
        timeout);
}

// Whether some stream records from the named source.
inline bool source_is_recorded(const std::string& source) {
    std::string index;
    for (const auto& line : output_lines({"pactl", "list", "short", "sources"}))
        if (tab_column(line, 1) == source) index = tab_column(line, 0);
    if (index.empty()) return false;
    for (const auto& line : output_lines({"pactl", "list", "short", "source-outputs"}))
        if (tab_column(line, 1) == index) return true;
    return false;
}

// Where a tone sounds in a 16 kHz signal, by 20 ms windows: seconds before it first sounds,
// seconds it sounds in all, and in how many pieces.
struct ToneSpan {
    double lead = 0.0;
    double sounding = 0.0;
    int pieces = 0;
};

inline quelto_audio::RecordingContext context_for(const std::filesystem::path& data_dir, bool keep_raw_mic = false) {
    quelto_audio::RecordingContext context;
    context.app_data_dir = data_dir;
    context.backup_settings = [keep_raw_mic] { return quelto_audio::BackupSettings{7, keep_raw_mic}; };
    context.echo_choice_inputs = [] { return quelto_audio::EchoChoiceInputs{"dtln", std::nullopt, std::nullopt}; };
    return context;
}

// One channel (0 left, 1 right) of 16-bit little-endian stereo payloads, as floats.
inline std::vector<float> channel_of(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t first,
                                     int channel) {
    std::vector<float> out;
    for (std::size_t f = first; f < frames.size(); ++f) {
        const auto& bytes = frames[f];
        for (std::size_t i = static_cast<std::size_t>(channel) * 2; i + 1 < bytes.size(); i += 4) {
            const auto sample = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            out.push_back(static_cast<float>(sample) / 32767.0f);
        }
    }
    return out;
}

// Power of one frequency in a 16 kHz signal (Goertzel), per sample.
inline double tone_power(const std::vector<float>& signal, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / 16000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : signal) {
        const double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return signal.empty() ? 0.0 : power / static_cast<double>(signal.size() * signal.size());
}

inline ToneSpan tone_span(const std::vector<float>& signal, double hz) {
    constexpr std::size_t window = 320;
    ToneSpan span;
    bool before = false;
    for (std::size_t at = 0; at + window <= signal.size(); at += window) {
        const std::vector<float> piece(signal.begin() + static_cast<std::ptrdiff_t>(at),
                                       signal.begin() + static_cast<std::ptrdiff_t>(at + window));
        const bool on = tone_power(piece, hz) > 1e-3;
        if (on) span.sounding += 0.02;
        if (!on && span.pieces == 0) span.lead += 0.02;
        if (on && !before) ++span.pieces;
        before = on;
    }
    return span;
}

struct WavInfo {
    bool opened = false;
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::int64_t frames = 0;
};

// The 16-bit samples of a mono WAV file; empty when it cannot be read.
inline std::vector<std::int16_t> wav_samples(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    out.resize(static_cast<std::size_t>(sf_read_short(file, out.data(), static_cast<sf_count_t>(out.size()))));
    sf_close(file);
    return out;
}

inline WavInfo wav_info(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    sf_close(file);
    return {true, info.samplerate, info.channels, info.format, info.frames};
}

} // namespace recording_test
