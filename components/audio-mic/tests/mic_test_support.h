// Test support of the microphone back ends: tones played into the rig's microphone feed,
// background processes stopped by pid, lane reading, and tone analysis.
#pragma once

#include "audio_actual/lane_stream.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mic_test {

using namespace std::chrono_literals;

// A child process, killed (by its pid) and reaped when the object dies.
inline std::unique_ptr<testkit::Child> background(const std::vector<std::string>& argv) {
    return testkit::Child::spawn(argv);
}

// A 440 Hz sine at half scale (RMS -9.03 dBFS), mono 16-bit 48 kHz.
inline std::string make_tone(const testkit::TempDir& dir, int seconds, int freq = 440) {
    const std::string path = (dir / ("tone" + std::to_string(freq) + ".wav")).string();
    auto r = testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth",
                           std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

inline constexpr double tone_rms_db = -9.0309; // 20 log10(0.5 / sqrt 2)

struct LaneRead {
    std::vector<std::vector<float>> chunks;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    bool ended = false;
    std::optional<std::string> error;
};

// Polls the lane until `count` chunks came, it ended or failed, or `limit` passed.
inline LaneRead read_chunks(audio_actual::LaneStream& lane, std::size_t count, std::chrono::milliseconds limit) {
    LaneRead out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.chunks.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto item = lane.poll_next();
        switch (item.kind) {
        case audio_actual::LaneItem::Kind::chunk:
            out.chunks.push_back(std::move(item.samples));
            out.arrivals.push_back(std::chrono::steady_clock::now());
            break;
        case audio_actual::LaneItem::Kind::pending:
            qrt::steady().wait(lane.waker(), qrt::steady().now() + 50ms);
            break;
        case audio_actual::LaneItem::Kind::ended: out.ended = true; return out;
        case audio_actual::LaneItem::Kind::error: out.error = "resampler error"; return out;
        }
    }
    return out;
}

inline double rms_db(const std::vector<float>& x);

// Waits for the first chunk that carries sound (an idle null sink's monitor starts late, and a
// loaded machine starts everything later still), then reads `count` chunks after it; those are
// what it gives. Fails the test when no sound comes within `limit`.
inline LaneRead read_after_onset(audio_actual::LaneStream& lane, std::size_t count,
                                 std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    for (;;) {
        auto one = read_chunks(lane, 1, left());
        if (one.chunks.empty()) {
            ADD_FAILURE() << "no sound reached the lane" << (one.ended ? " (it ended)" : "");
            return one;
        }
        if (rms_db(one.chunks[0]) > -40.0) break;
    }
    return read_chunks(lane, count, left());
}

inline std::vector<float> joined(const std::vector<std::vector<float>>& chunks, std::size_t from = 0) {
    std::vector<float> out;
    for (std::size_t i = from; i < chunks.size(); ++i) out.insert(out.end(), chunks[i].begin(), chunks[i].end());
    return out;
}

inline std::vector<float> hann(const std::vector<float>& x) {
    std::vector<float> out(x.size());
    const double n = double(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<float>(x[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / n)));
    return out;
}

inline double power_at(const std::vector<float>& x, double freq, double rate) {
    // Goertzel
    const double w = 2.0 * std::numbers::pi * freq / rate, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 50 Hz and just below Nyquist: a coarse search over a short
// Hann-windowed piece in quarter-bin steps, refined on the whole (windowed) signal.
inline double peak_frequency(const std::vector<float>& x, double rate) {
    const std::size_t short_len = std::min<std::size_t>(x.size(), 4096);
    const auto head = hann(std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(short_len)));
    const double coarse_step = rate / double(short_len) / 4.0;
    double best = 0, best_p = -1;
    for (double f = 50; f < rate / 2 - 50; f += coarse_step) {
        const double p = power_at(head, f, rate);
        if (p > best_p) best_p = p, best = f;
    }
    const auto all = hann(x);
    const double coarse = best, span = 2.0 * rate / double(short_len);
    best_p = -1;
    for (double f = coarse - span; f <= coarse + span; f += 0.1) {
        const double p = power_at(all, f, rate);
        if (p > best_p) best_p = p, best = f;
    }
    return best;
}

inline double rms_db(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return 10.0 * std::log10(sum / double(std::max<std::size_t>(x.size(), 1)) + 1e-30);
}

} // namespace mic_test
