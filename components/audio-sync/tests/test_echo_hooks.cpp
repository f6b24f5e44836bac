// The capture task's echo services with tiny stand-in models (see components/aec/tests/models).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio_sync/dtln_echo_hooks.h"
#include "log/log.h"
#include "aec/tests/test_models.h"

namespace {

using aec_testing::test_model;

// The fixed seed makes the samples repeatable, and different seeds give signals that are
// practically uncorrelated.
std::vector<float> noise(std::size_t n, unsigned seed, float sigma = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// 120 ms at the 16000 Hz given to the probe below.
constexpr std::size_t chunk = 1920;

TEST(EchoHooks, CancellerRunsTheDtlnStageThenThePostFilter) {
    audio_sync::DtlnEchoHooks hooks(test_model("const_mask"), test_model("identity_frame"));
    auto canceller = hooks.build_echo_canceller();
    ASSERT_TRUE(canceller);
    // Speaker = 384-sample delayed copy of the microphone: the delayed microphone that the
    // DTLN stage returns is then fully correlated with it and the post-filter removes it.
    const auto mic = noise(3 * chunk, 1);
    std::vector<float> speaker(mic.size(), 0.0f);
    for (std::size_t i = 384; i < mic.size(); ++i) speaker[i] = mic[i - 384];
    std::vector<float> last;
    // Only the third chunk has to be silent; the first two must just succeed and keep their
    // length.
    for (std::size_t c = 0; c < 3; ++c) {
        auto out = canceller->process(std::span(mic).subspan(c * chunk, chunk),
                                      std::span(speaker).subspan(c * chunk, chunk));
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), chunk);
        last = *out;
    }
    for (float v : last) ASSERT_NEAR(v, 0.0f, 1e-4f);

    // An uncorrelated speaker leaves the DTLN output (the delayed microphone) as it is.
    auto plain = hooks.build_echo_canceller();
    const auto other = noise(2 * chunk, 2);
    // This first chunk fills the 384-sample delay. The check on the second chunk then reaches back
    // into it: i = 0 expects mic[1536].
    ASSERT_TRUE(plain->process(std::span(mic).first(chunk), std::span(other).first(chunk)));
    auto out = plain->process(std::span(mic).subspan(chunk, chunk), std::span(other).subspan(chunk, chunk));
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < chunk; ++i) ASSERT_NEAR((*out)[i], mic[chunk + i - 384], 2e-6f);
}

// Gives one canceller a history, resets it, then compares it with a new one on the same input. The
// comparison is exact, so a leftover that alters even one output sample fails the test.
TEST(EchoHooks, ResetEmptiesStatesBlocksAndTheResidualGain) {
    audio_sync::DtlnEchoHooks hooks(test_model("const_mask"), test_model("counting_frame"));
    auto used = hooks.build_echo_canceller();
    const auto mic = noise(chunk, 3);
    std::vector<float> correlated(chunk);
    // Each sample gets its own seed, so the added noise is repeatable. The speaker is only partly
    // correlated with the microphone.
    for (std::size_t i = 0; i < chunk; ++i) correlated[i] = 0.7f * mic[i] + noise(1, unsigned(i))[0];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(used->process(mic, correlated));
    used->reset();
    auto fresh = hooks.build_echo_canceller();
    auto a = used->process(mic, correlated);
    auto b = fresh->process(mic, correlated);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(EchoHooks, MissingStateOutputIsAnErrorWithTheDebugRendering) {
    audio_sync::DtlnEchoHooks hooks(test_model("mask_without_state"), test_model("identity_frame"));
    auto canceller = hooks.build_echo_canceller();
    ASSERT_TRUE(canceller);
    auto out = canceller->process(noise(chunk, 4), noise(chunk, 5));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "MissingOutput(\"Identity_1\")");
}

TEST(EchoHooks, UnloadableModelsLogInitFailedAndGiveNoCanceller) {
    // Must exist before the canceller is built, as the failure is logged during that call.
    qlog::Capture capture;
    audio_sync::DtlnEchoHooks hooks(std::vector<std::byte>(16, std::byte{1}), test_model("identity_frame"));
    EXPECT_EQ(hooks.build_echo_canceller(), nullptr);
    auto record = capture.first(aec::event_init_failed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target, "audio_actual::capture::stream");
}

// The speaker span starts 2400 samples further into the same noise than the microphone span, so it
// leads by 2400. Keeping a lead of 320 means delaying the speaker by 2080 samples, and that change
// must be flagged exactly once in 40 frames.
TEST(EchoHooks, ProbeDelaysTheSpeakerToA320SampleLeadOnceLockedAndFlagsTheChange) {
    audio_sync::DtlnEchoHooks hooks;
    auto probe = hooks.build_sync_probe(16000);
    // The extra 2400 samples keep the last speaker span, which starts at 2400 + 39 * 1920, inside
    // the buffer.
    const auto far = noise(40 * chunk + 2400, 6, 0.2f);
    int changes = 0;
    std::size_t changed_at = 0;
    audio_actual::AlignedPair last;
    for (std::size_t f = 0; f < 40; ++f) {
        std::span<const float> speaker(far.data() + 2400 + f * chunk, chunk);
        std::span<const float> mic(far.data() + f * chunk, chunk); // mic = speaker 2,400 samples late
        last = probe->align(mic, speaker);
        ASSERT_EQ(last.mic.size(), chunk);
        ASSERT_EQ(last.speaker.size(), chunk);
        if (last.alignment_changed) {
            ++changes;
            // Counted from 1, so 27 means the frame with f = 26, after 27 * 120 ms = 3.24 s of
            // audio.
            changed_at = f + 1;
        }
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(changed_at, 27u); // third analysis: frames 9, 18, 27
    // After the lock the delayed speaker leads the microphone by 320 samples.
    const std::size_t f = 39;
    // The undelayed speaker would start at far[f * chunk + 2400]. Exact equality shows that the
    // samples are shifted whole, without resampling or scaling, and the next loop shows that the
    // microphone passes through untouched.
    for (std::size_t i = 0; i < chunk; ++i) ASSERT_EQ(last.speaker[i], far[f * chunk + 320 + i]);
    for (std::size_t i = 0; i < chunk; ++i) ASSERT_EQ(last.mic[i], far[f * chunk + i]);
}

} // namespace
