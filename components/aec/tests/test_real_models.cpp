// The built-in models on a synthetic echo: speech from espeak-ng as the far end, the
// microphone = the far end through a short room-like filter, delayed and attenuated, plus a
// near-end talker. The pairs go through the capture's whole echo path (probe, delay lines,
// DTLN stage, residual post-filter) in 1,920-sample frames.
//
// Timeline (seconds): far end alone 0-12, near end alone 12-18, both 18-26.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_sync/dtln_echo_hooks.h"
#include "aec/echo_canceller.h"
#include "aec/tests/echo_fixture.h"
#include "testing/rig.h"

namespace {

using namespace echo_fixture;

constexpr std::size_t chunk = 1920;
constexpr std::size_t model_delay = 384; // the canceller's own latency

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
    const double erle = erle_db(mic, out, erle_from, erle_to, model_delay);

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

// How far the loudspeaker reference leads its echo in the microphone decides how much echo the
// model can remove: an echo that arrives before its reference passes through, a lead of a few
// hundred samples is its best working point. A speech-like signal through three short rooms
// (direct path and 100 ms of weak reflections); the removal per lead is the mean over the rooms.
TEST(RealModels, EchoRemovalDependsOnTheReferenceLead) {
    if (!aec::echo_models_embedded()) GTEST_SKIP() << "this build has no echo-canceller models (QUELTO_AEC_MODEL_DIR)";
    const double seconds = 8.0;
    const std::size_t total = std::size_t(seconds * rate);
    const std::size_t ahead = 256; // room for an echo that comes before its reference
    const auto far = speech_like(seconds + 1.0, 0.7f, 3);
    const std::vector<float> speaker(far.begin() + ahead, far.begin() + std::ptrdiff_t(ahead + total));

    audio_sync::DtlnEchoHooks hooks;
    // The removal on the first second onwards, for the echo of `room` with the reference `lead` ahead.
    auto removal = [&](const std::vector<float>& echo, long lead) {
        std::vector<float> mic(total, 0.0f); // mic[n] holds the echo of speaker[n - lead]
        for (std::size_t n = 0; n < total; ++n) {
            const long at = long(n + ahead) - lead;
            if (at >= 0 && std::size_t(at) < echo.size()) mic[n] = echo[std::size_t(at)];
        }
        auto canceller = hooks.build_echo_canceller();
        EXPECT_TRUE(canceller);
        if (!canceller) return 0.0;
        std::vector<float> out;
        for (std::size_t start = 0; start + chunk <= total; start += chunk) {
            auto processed = canceller->process(std::span(mic).subspan(start, chunk),
                                                std::span(speaker).subspan(start, chunk));
            EXPECT_TRUE(processed);
            if (!processed) return 0.0;
            out.insert(out.end(), processed->begin(), processed->end());
        }
        out.resize(total + model_delay, 0.0f);
        return erle_db(mic, out, rate, total - chunk, model_delay);
    };
    const long leads[] = {-64, 0, 320, 1600};
    double mean[4] = {};
    for (unsigned seed : {1u, 2u, 3u}) {
        auto echo = convolve(far, room_response(0, 1600, 0.03f, 0.03f, seed));
        for (float& v : echo) v *= 0.5f;
        for (std::size_t i = 0; i < 4; ++i) mean[i] += removal(echo, leads[i]) / 3.0;
    }
    std::printf("[ METRICS  ] echo removal by reference lead: -64: %.1f dB, 0: %.1f dB, +320: %.1f dB, "
                "+1600: %.1f dB\n",
                mean[0], mean[1], mean[2], mean[3]);
    for (std::size_t i = 0; i < 4; ++i)
        RecordProperty("erle_lead_" + std::to_string(leads[i]) + "_db", std::to_string(mean[i]));
    EXPECT_GE(mean[2] - mean[0], 10.0) << "an echo 320 samples behind its reference is removed far better than "
                                          "one 64 samples ahead of it";
}

} // namespace
