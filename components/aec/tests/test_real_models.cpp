// The built-in models on a synthetic echo: speech from espeak-ng as the far end, the
// microphone = the far end through a short room-like filter, delayed and attenuated, plus a
// near-end talker. The pairs go through the capture's whole echo path (probe, delay lines,
// DTLN stage, residual post-filter) in 1,920-sample frames.
//
// Timeline (seconds): far end alone 0-12, near end alone 12-18, both 18-26.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_sync/dtln_echo_hooks.h"
#include "aec/echo_canceller.h"
#include "testing/rig.h"

namespace {

constexpr std::size_t rate = 16000;
constexpr std::size_t chunk = 1920;
constexpr std::size_t model_delay = 384; // the canceller's own latency

std::optional<std::vector<float>> speak(const testkit::TempDir& dir, const std::string& name,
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

// Speech repeated until it fills `seconds`, normalised to a peak of `peak`.
std::vector<float> fill(const std::vector<float>& speech, double seconds, float peak) {
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i % speech.size()];
    float max = 0.0f;
    for (float v : out) max = std::max(max, std::abs(v));
    for (float& v : out) v *= peak / max;
    return out;
}

// Direct path plus 60 ms of decaying diffuse reflections.
std::vector<float> room_response(std::size_t direct_delay) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> h(direct_delay + 960, 0.0f);
    h[direct_delay] = 1.0f;
    for (std::size_t k = direct_delay + 16; k < h.size(); ++k) {
        const float t = float(k - direct_delay) / float(rate);
        h[k] = 0.12f * dist(rng) * std::exp(-t / 0.025f);
    }
    return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] == 0.0f) continue;
        for (std::size_t n = k; n < x.size(); ++n) y[n] += h[k] * x[n - k];
    }
    return y;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to, std::size_t shift = 0) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += double(v[i + shift]) * double(v[i + shift]);
    return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(RealModels, SyntheticEchoIsRemovedAndTheNearEndKept) {
    if (!aec::echo_models_embedded()) GTEST_SKIP() << "this build has no echo-canceller models (QUELTO_AEC_MODEL_DIR)";
    testkit::TempDir dir;
    auto far_speech = speak(dir, "far", "en-us",
                            "The quarterly numbers look better than we expected. Sales in the north grew by "
                            "twelve percent, and the new product line is finally paying for itself. Let us "
                            "go through the regional figures one by one before we talk about next year.");
    auto near_speech = speak(dir, "near", "en+f3",
                             "Sorry to interrupt, but could you share the slide with the forecast again? I "
                             "think the second column is missing the December orders from the west coast.");
    if (!far_speech || !near_speech) GTEST_SKIP() << "espeak-ng or sox is not available";

    const std::size_t total = 26 * rate;
    auto far = fill(*far_speech, 26.0, 0.7f);
    for (std::size_t i = 12 * rate; i < 18 * rate; ++i) far[i] = 0.0f;
    auto near_talk = fill(*near_speech, 14.0, 0.5f);
    std::vector<float> near(total, 0.0f);
    std::copy(near_talk.begin(), near_talk.end(), near.begin() + 12 * rate);

    // 10 ms of travel plus 2.5 ms inside the room, 6 dB down.
    const auto echo_path = room_response(160 + 40);
    auto echo = convolve(far, echo_path);
    for (float& v : echo) v *= 0.5f;
    std::vector<float> mic(total);
    for (std::size_t i = 0; i < total; ++i) mic[i] = echo[i] + near[i];

    audio_sync::DtlnEchoHooks hooks;
    auto canceller = hooks.build_echo_canceller();
    ASSERT_TRUE(canceller);
    auto probe = hooks.build_sync_probe(rate);
    std::vector<float> out;
    out.reserve(total);
    for (std::size_t start = 0; start + chunk <= total; start += chunk) {
        auto pair = probe->align(std::span(mic).subspan(start, chunk), std::span(far).subspan(start, chunk));
        if (pair.alignment_changed) canceller->reset();
        auto processed = canceller->process(pair.mic, pair.speaker);
        ASSERT_TRUE(processed) << processed.error();
        out.insert(out.end(), processed->begin(), processed->end());
    }
    out.resize(total + model_delay, 0.0f);
    const auto* sync = dynamic_cast<audio_sync::SyncAlignmentProbe*>(probe.get());

    // Echo reduction once the probe has locked (third analysis, 3.3 s in).
    const std::size_t erle_from = 4 * rate, erle_to = 12 * rate;
    const double erle = db(energy(mic, erle_from, erle_to) / std::max(energy(out, erle_from, erle_to, model_delay), 1e-20));

    // Near-end speech kept: distortion of the near talker alone and in double talk.
    auto sdr = [&](std::size_t from, std::size_t to) {
        double err = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double d = double(out[i + model_delay]) - near[i];
            err += d * d;
        }
        return db(energy(near, from, to) / std::max(err, 1e-20));
    };
    const double sdr_near_only = sdr(12 * rate, 18 * rate);
    const double sdr_double_talk = sdr(19 * rate, 26 * rate);
    const double echo_in_double_talk = db(energy(echo, 19 * rate, 26 * rate) / energy(near, 19 * rate, 26 * rate));

    std::printf("[ METRICS  ] ERLE far-end only %.1f dB; near-end SDR alone %.1f dB, in double talk %.1f dB "
                "(echo-to-near ratio there %.1f dB); probe lag %s\n",
                erle, sdr_near_only, sdr_double_talk, echo_in_double_talk,
                sync && sync->probe().stable_lag() ? std::to_string(*sync->probe().stable_lag()).c_str() : "none");
    RecordProperty("erle_db", std::to_string(erle));
    RecordProperty("near_sdr_db", std::to_string(sdr_near_only));
    RecordProperty("double_talk_sdr_db", std::to_string(sdr_double_talk));

    EXPECT_GE(erle, 30.0);
    EXPECT_GE(sdr_near_only, 10.0);
    // In double talk the near end must come out clearly cleaner than it went in.
    EXPECT_GE(sdr_double_talk - (-echo_in_double_talk), 3.0);
}

} // namespace
