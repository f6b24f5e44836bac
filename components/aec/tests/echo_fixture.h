// Test-only: synthetic far-end material for echo tests. Speech from espeak-ng or a speech-like
// signal, a synthetic room (direct path plus decaying diffuse reflections), FFT convolution, and
// echo removal in dB. Shared by the canceller's own tests and the capture's echo tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aec/real_fft.h"
#include "testing/rig.h"

namespace echo_fixture {

inline constexpr std::size_t rate = 16000;

// espeak-ng speech at 16 kHz (f32); nothing when espeak-ng or sox is missing.
inline std::optional<std::vector<float>> speak(const testkit::TempDir& dir, const std::string& name,
                                               const std::string& voice, const std::string& text) {
    const auto wav = (dir / (name + ".wav")).string();
    const auto raw = (dir / (name + ".raw")).string();
    if (testkit::run({"espeak-ng", "-v", voice, "-s", "165", "-w", wav, text}).status != 0) return std::nullopt;
    if (testkit::run({"sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1", raw})
            .status != 0)
        return std::nullopt;
    const std::string bytes = testkit::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// `source` repeated until it fills `seconds`, normalised to a peak of `peak`.
inline std::vector<float> fill(const std::vector<float>& source, double seconds, float peak) {
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = source[i % source.size()];
    float max = 0.0f;
    for (float v : out) max = std::max(max, std::abs(v));
    for (float& v : out) v *= peak / max;
    return out;
}

// A speech-like signal of the project's own: voiced syllables of 80-300 ms (a pulse train at
// 100-220 Hz through three formant resonators placed at random per syllable, with a 10 ms
// onset and a 50 ms fade) separated by 20-120 ms pauses, at random levels. Peak `peak`.
inline std::vector<float> speech_like(double seconds, float peak, unsigned seed) {
    constexpr float pi = 3.14159265f;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> out(std::size_t(seconds * rate), 0.0f);
    std::size_t at = 0;
    float phase = 0.0f;
    float y1[3] = {}, y2[3] = {};
    while (at < out.size()) {
        const auto burst = std::size_t((0.08f + 0.22f * unit(rng)) * float(rate));
        const auto pause = std::size_t((0.02f + 0.10f * unit(rng)) * float(rate));
        const float level = 0.3f + 0.7f * unit(rng);
        const float f0 = 100.0f + 120.0f * unit(rng);
        const float formants[3] = {300.0f + 600.0f * unit(rng), 900.0f + 1500.0f * unit(rng),
                                   2400.0f + 800.0f * unit(rng)};
        float a1[3], a2[3];
        const float radius = std::exp(-pi * 80.0f / float(rate)); // 80 Hz bandwidth
        for (int j = 0; j < 3; ++j) {
            a1[j] = 2.0f * radius * std::cos(2.0f * pi * formants[j] / float(rate));
            a2[j] = -radius * radius;
        }
        for (std::size_t k = 0; k < burst && at < out.size(); ++k, ++at) {
            const float shape = std::min(1.0f, float(k) / 160.0f) * std::min(1.0f, float(burst - k) / 800.0f);
            phase += f0 * (1.0f + 0.1f * std::sin(float(k) / 2000.0f)) / float(rate);
            float pulse = 0.0f;
            if (phase >= 1.0f) {
                phase -= 1.0f;
                pulse = 1.0f;
            }
            float v = 0.0f;
            for (int j = 0; j < 3; ++j) {
                const float y = pulse + a1[j] * y1[j] + a2[j] * y2[j];
                y2[j] = y1[j];
                y1[j] = y;
                v += y / float(j + 1);
            }
            out[at] = level * shape * v;
        }
        for (std::size_t k = 0; k < pause && at < out.size(); ++k, ++at) out[at] = 0.0f;
    }
    float max = 0.0f;
    for (float v : out) max = std::max(max, std::abs(v));
    for (float& v : out) v *= peak / max;
    return out;
}

// A room: the direct path (gain 1) after `direct_delay` samples, then `tail` samples of
// Gaussian reflections starting 1 ms later, of initial level `tail_level`, decaying with time
// constant `decay_s` (amplitude).
inline std::vector<float> room_response(std::size_t direct_delay, std::size_t tail = 960, float tail_level = 0.12f,
                                        float decay_s = 0.025f, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> h(direct_delay + tail, 0.0f);
    h[direct_delay] = 1.0f;
    for (std::size_t k = direct_delay + 16; k < h.size(); ++k) {
        const float t = float(k - direct_delay) / float(rate);
        h[k] = tail_level * dist(rng) * std::exp(-t / decay_s);
    }
    return h;
}

// x convolved with h, cut to x's length (overlap-add with the shared FFT).
inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t n = 1;
    while (n < 2 * h.size()) n <<= 1;
    n = std::max<std::size_t>(n, 4096);
    const std::size_t step = n - h.size() + 1;
    auto forward = aec::RealFft::forward(n);
    auto inverse = aec::RealFft::inverse(n);
    aec::AlignedBuffer<float> block(n), filtered(n);
    aec::AlignedBuffer<std::complex<float>> kernel(n / 2 + 1), spectrum(n / 2 + 1);
    std::copy(h.begin(), h.end(), block.data());
    forward.forward(block.span(), kernel.span());
    std::vector<float> y(x.size() + n, 0.0f);
    for (std::size_t start = 0; start < x.size(); start += step) {
        block.fill_zero();
        const std::size_t len = std::min(step, x.size() - start);
        std::copy_n(x.begin() + std::ptrdiff_t(start), len, block.data());
        forward.forward(block.span(), spectrum.span());
        for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum[k] *= kernel[k];
        inverse.inverse(spectrum.span(), filtered.span());
        for (std::size_t i = 0; i < n; ++i) y[start + i] += filtered[i] / float(n);
    }
    y.resize(x.size());
    return y;
}

inline double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) e += double(v[i]) * double(v[i]);
    return e;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// Echo removal over [from, to): the microphone's energy over the processed signal's, whose
// samples come `shift` later.
inline double erle_db(const std::vector<float>& mic, const std::vector<float>& processed, std::size_t from,
                      std::size_t to, std::size_t shift) {
    return db(energy(mic, from, to) / std::max(energy(processed, from + shift, to + shift), 1e-20));
}

} // namespace echo_fixture
