// Plumbing of the canceller with tiny stand-in models (tests/models/make_test_models.py):
// a constant 0.25 mask and an identity frame model turn the canceller into a pure delay of
// 384 samples (four overlapping quarter-frames add back to the input).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "aec/echo_canceller.h"
#include "log/log.h"
#include "test_models.h"

namespace {

using aec_testing::test_model;

// A fixed seed makes each run feed the same samples, and different seeds give unrelated signals.
// The default amplitude of 0.5 stays under full scale, so the peak scaling checked further down
// does not disturb the delay tests.
std::vector<float> uniform_noise(std::size_t n, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// ASSERT macros need a void function, so a failed build is recorded here with ADD_FAILURE and its
// error text.
aec::DtlnCanceller make(const std::string& mask, const std::string& frame) {
    auto built = aec::make_echo_canceller(test_model(mask), test_model(frame));
    if (!built) ADD_FAILURE() << built.error().debug_string();
    return std::move(built).value();
}

// 1920 samples are exactly 15 hops of 128, so a call of this length leaves no remainder.
constexpr std::size_t chunk = 1920;
// Three hops of 128: a sample is complete only once the fourth overlapping frame has added its
// quarter.
constexpr std::size_t delay = 384;

// Each frame contributes 0.25 of the input and four frames cover each sample, so the sum is the
// microphone signal itself, three hops late. The far end must leave no trace in the output.
TEST(Canceller, ConstantMaskAndIdentityFrameDelayTheMicrophoneBy384Samples) {
    auto canceller = make("const_mask", "identity_frame");
    const auto mic = uniform_noise(4 * chunk, 1);
    const auto far = uniform_noise(4 * chunk, 2);
    std::vector<float> out;
    // Four calls on one canceller check that the overlap carries over from call to call. Sample
    // 1920, the first of the second call, must be mic[1536], which was handed in with the first
    // call.
    for (std::size_t c = 0; c < 4; ++c) {
        auto part = aec::cancel_echo(canceller, std::span(mic).subspan(c * chunk, chunk),
                                     std::span(far).subspan(c * chunk, chunk));
        ASSERT_TRUE(part) << part.error().debug_string();
        ASSERT_EQ(part->size(), chunk);
        out.insert(out.end(), part->begin(), part->end());
    }
    // Nothing precedes the first input, so the first 384 samples come from empty blocks.
    for (std::size_t i = 0; i < delay; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-6f) << i;
    for (std::size_t i = delay; i < out.size(); ++i) ASSERT_NEAR(out[i], mic[i - delay], 2e-6f) << i;
}

TEST(Canceller, EachModelRunsOncePerHop) {
    auto canceller = make("const_mask", "identity_frame");
    auto out = aec::cancel_echo(canceller, uniform_noise(chunk, 3), uniform_noise(chunk, 4));
    ASSERT_TRUE(out);
    // 1920 / 128 = 15 hops, with one run of each model per hop.
    EXPECT_EQ(canceller.run_counts().mask, 15u);
    EXPECT_EQ(canceller.run_counts().frame, 15u);
}

// One input shape and its outcome: expected_length is the shorter of the two inputs, and hops is
// how many whole 128-sample hops fit into it.
struct LengthCase {
    std::size_t mic;
    std::size_t far;
    std::size_t expected_length;
    std::size_t hops;
};

class CancellerLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(CancellerLengths, ReturnMinLengthWithZerosAfterTheLastWholeHop) {
    const auto c = GetParam();
    auto canceller = make("const_mask", "identity_frame");
    // Prime the blocks so that a hop would produce non-zero output at once.
    ASSERT_TRUE(aec::cancel_echo(canceller, uniform_noise(chunk, 5), uniform_noise(chunk, 6)));
    // The counts keep growing over the canceller's life, so the 15 runs of the priming call have
    // to be subtracted.
    const auto before = canceller.run_counts();
    auto out = aec::cancel_echo(canceller, uniform_noise(c.mic, 7), uniform_noise(c.far, 8));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), c.expected_length);
    EXPECT_EQ(canceller.run_counts().mask - before.mask, c.hops);
    EXPECT_EQ(canceller.run_counts().frame - before.frame, c.hops);
    // For a length of 1000 this is 7 * 128 = 896: samples 0 to 895 carry signal and the last 104
    // are zero.
    const std::size_t processed = c.hops * aec::hop_length;
    // The primed blocks make output sample 0 an earlier noise sample instead of start-up silence.
    // That is why a plain comparison with zero can tell processed samples from padding.
    for (std::size_t i = 0; i < processed; ++i) ASSERT_NE((*out)[i], 0.0f) << i;
    for (std::size_t i = processed; i < out->size(); ++i) ASSERT_EQ((*out)[i], 0.0f) << i;
}

// The cases are a shorter far end, equal lengths with a remainder, less than one hop, either side
// empty, and 1930, where 15 hops leave 10 samples of padding.
INSTANTIATE_TEST_SUITE_P(Lengths, CancellerLengths,
                         ::testing::Values(LengthCase{1920, 1000, 1000, 7}, LengthCase{1000, 1000, 1000, 7},
                                           LengthCase{100, 100, 100, 0}, LengthCase{0, 1920, 0, 0},
                                           LengthCase{1920, 0, 0, 0}, LengthCase{1930, 1930, 1930, 15}));

// Twin cancellers get the same history except for one 100-sample call to the first. That is less
// than a hop, so no model runs and the samples must not be kept for later.
TEST(Canceller, ShortCallsLeaveTheBlocksUntouched) {
    auto a = make("const_mask", "identity_frame");
    auto b = make("const_mask", "identity_frame");
    const auto mic = uniform_noise(chunk, 9);
    const auto far = uniform_noise(chunk, 10);
    ASSERT_TRUE(aec::cancel_echo(a, mic, far));
    ASSERT_TRUE(aec::cancel_echo(b, mic, far));
    ASSERT_TRUE(aec::cancel_echo(a, uniform_noise(100, 11), uniform_noise(100, 12)));
    auto next_a = aec::cancel_echo(a, mic, far);
    auto next_b = aec::cancel_echo(b, mic, far);
    ASSERT_TRUE(next_a && next_b);
    // Exact equality is meant: had the 100 samples been queued, the first canceller's output would
    // be shifted against the second's.
    EXPECT_EQ(*next_a, *next_b);
}

TEST(Canceller, OutputAboveFullScaleIsScaledTo099OfItsPeak) {
    auto canceller = make("const_mask", "identity_frame");
    std::vector<float> mic(2 * chunk);
    // The sine advances 19.2 radians per chunk, about three periods, so the second call is sure to
    // contain a peak close to 2.
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 2.0f * std::sin(0.01f * static_cast<float>(i));
    const auto far = uniform_noise(mic.size(), 13);
    // This call only fills the overlap; its last 384 microphone samples come out at the start of
    // the next call.
    ASSERT_TRUE(aec::cancel_echo(canceller, std::span(mic).first(chunk), std::span(far).first(chunk)));
    auto out = aec::cancel_echo(canceller, std::span(mic).subspan(chunk), std::span(far).subspan(chunk));
    ASSERT_TRUE(out);
    float raw_peak = 0.0f;
    // The second call returns microphone samples 1536 to 3455, so the peak is searched in that
    // range and not in the chunk handed in.
    for (std::size_t i = chunk - delay; i < 2 * chunk - delay; ++i) raw_peak = std::max(raw_peak, std::abs(mic[i]));
    ASSERT_GT(raw_peak, 1.9f);
    // With a peak of 2.0 the factor is 0.495, and it applies to the whole call, not just to the
    // samples above 1.
    const float scale = 0.99f / raw_peak;
    float peak = 0.0f;
    for (std::size_t i = 0; i < chunk; ++i) {
        // The first 384 samples entered with the previous call yet carry this call's factor alone.
        // Scaling must therefore touch the returned samples only, never the overlap kept between
        // calls.
        ASSERT_NEAR((*out)[i], mic[chunk + i - delay] * scale, 2e-6f) << i;
        peak = std::max(peak, std::abs((*out)[i]));
    }
    EXPECT_NEAR(peak, 0.99f, 1e-5f);
}

// The limit is exclusive: a peak of exactly 1.0 must not trigger scaling. If it did, the two
// samples would come out as 0.99 and 0.495, far outside the tolerance.
TEST(Canceller, OutputAtFullScaleIsLeftAlone) {
    auto canceller = make("const_mask", "identity_frame");
    std::vector<float> mic(2 * chunk, 0.0f);
    mic[chunk] = 1.0f; // comes out at chunk + 384, still inside the second call
    mic[chunk + 10] = 0.5f;
    const auto far = uniform_noise(mic.size(), 14);
    ASSERT_TRUE(aec::cancel_echo(canceller, std::span(mic).first(chunk), std::span(far).first(chunk)));
    auto out = aec::cancel_echo(canceller, std::span(mic).subspan(chunk), std::span(far).subspan(chunk));
    ASSERT_TRUE(out);
    EXPECT_NEAR((*out)[delay], 1.0f, 2e-6f);
    EXPECT_NEAR((*out)[delay + 10], 0.5f, 2e-6f);
}

// Three cancellers hear the same final chunk: a fresh one as reference, one with history but no
// reset, and one with history that was reset.
TEST(Canceller, ResetMakesTheNextCallEqualAFreshCancellers) {
    // The counting frame model carries state from run to run, so history shows in the output.
    auto used = make("const_mask", "counting_frame");
    for (unsigned seed = 20; seed < 23; ++seed) ASSERT_TRUE(aec::cancel_echo(used, uniform_noise(chunk, seed), uniform_noise(chunk, seed + 100)));
    const auto mic = uniform_noise(chunk, 30);
    const auto far = uniform_noise(chunk, 31);

    auto fresh = make("const_mask", "counting_frame");
    auto expected = aec::cancel_echo(fresh, mic, far);
    ASSERT_TRUE(expected);

    // This is the control. If history did not change the output, the equality at the end would
    // hold even for a reset that does nothing.
    auto without_reset = make("const_mask", "counting_frame");
    ASSERT_TRUE(aec::cancel_echo(without_reset, uniform_noise(chunk, 20), uniform_noise(chunk, 120)));
    auto stale = aec::cancel_echo(without_reset, mic, far);
    ASSERT_TRUE(stale);
    EXPECT_NE(*stale, *expected);

    aec::reset_echo_canceller(used);
    auto after_reset = aec::cancel_echo(used, mic, far);
    ASSERT_TRUE(after_reset);
    // The comparison is exact, so both the models' state and the overlapping blocks have to return
    // to their initial contents.
    EXPECT_EQ(*after_reset, *expected);
}

TEST(Canceller, BadModelBytesLogInitFailedAndYieldNoCanceller) {
    // The capture must exist before the build, because the record it looks for is written during
    // that call.
    qlog::Capture capture;
    const std::vector<std::byte> garbage(64, std::byte{0x5a});
    auto built = aec::build_echo_canceller(garbage, test_model("identity_frame"));
    EXPECT_FALSE(built.has_value());
    auto record = capture.first(aec::event_init_failed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, qlog::Level::warn);
    EXPECT_EQ(record->target, aec::log_target);
    auto message = record->field(aec::field_error_message);
    ASSERT_TRUE(message);
    // rfind with position 0 tests for a prefix. The rest of the message comes from the runtime and
    // is left unchecked.
    EXPECT_EQ(message->rfind("DovrOnnxError(Ort(ORT_", 0), 0u) << *message;
}

// The build accepts this model; the absent output is noticed only when a hop runs, so the error
// comes from cancel_echo and names the output it wanted.
TEST(Canceller, ModelWithoutStateOutputFailsWithMissingOutput) {
    auto canceller = make("mask_without_state", "identity_frame");
    auto out = aec::cancel_echo(canceller, uniform_noise(chunk, 40), uniform_noise(chunk, 41));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), aec::EchoCancellerError::Kind::MissingOutput);
    EXPECT_EQ(out.error().debug_string(), "MissingOutput(\"Identity_1\")");
    // The canceller stays usable: the next call fails the same way, no crash.
    EXPECT_FALSE(aec::cancel_echo(canceller, uniform_noise(chunk, 42), uniform_noise(chunk, 43)));
}

TEST(Canceller, EmbeddedModelsBuildOrTheBuildSaysWhyNot) {
    qlog::Capture capture;
    auto built = aec::build_echo_canceller();
    // Without embedded models the build must fail and log it. Those checks run before the skip, so
    // this branch still tests something.
    if (!aec::echo_models_embedded()) {
        EXPECT_FALSE(built.has_value());
        EXPECT_TRUE(capture.has(aec::event_init_failed));
        GTEST_SKIP() << "this build has no echo-canceller models (QUELTO_AEC_MODEL_DIR)";
    }
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(capture.has(aec::event_init_failed));
    auto out = aec::cancel_echo(*built, uniform_noise(chunk, 50, 0.1f), uniform_noise(chunk, 51, 0.1f));
    ASSERT_TRUE(out) << out.error().debug_string();
    // What trained models return for noise cannot be predicted here, so only success and length
    // are checked.
    EXPECT_EQ(out->size(), chunk);
}

TEST(RunOutputs, TakeStateOutputRemovesItOrReportsItMissing) {
    const float values[3] = {1.0f, 2.0f, 3.0f};
    aec::RunOutputs outputs;
    outputs.add({"Identity", values});
    // The state output gets two values and the other three, so the size seen below proves which
    // one was taken.
    outputs.add({"Identity_1", std::span(values).first(2)});
    auto state = aec::take_state_output(outputs);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->values.size(), 2u);
    EXPECT_EQ(outputs.size(), 1u);
    // Taking moves the entry out, so a second attempt finds only "Identity" and must report an
    // error.
    auto again = aec::take_state_output(outputs);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug_string(), "MissingOutput(\"Identity_1\")");
}

TEST(SpectrumMagnitudes, MatchADirectDft) {
    const auto forward = aec::RealFft::forward(aec::block_length);
    aec::AlignedBuffer<float> block(aec::block_length), frame(aec::block_length), mags(aec::spectrum_bins);
    aec::AlignedBuffer<std::complex<float>> spectrum(aec::spectrum_bins);
    const auto input = uniform_noise(aec::block_length, 60);
    std::copy(input.begin(), input.end(), block.data());
    // The call returns an optional error, so false means success.
    ASSERT_FALSE(aec::spectrum_magnitudes(forward, block.span(), frame.span(), spectrum.span(), mags.span()));
    // The bins cover both edges, 0 and 256, their neighbours and two in between, where an indexing
    // slip would show.
    for (std::size_t k : {0u, 1u, 17u, 128u, 255u, 256u}) {
        double re = 0, im = 0;
        for (std::size_t t = 0; t < aec::block_length; ++t) {
            const double phase = -2.0 * M_PI * double(k * t) / double(aec::block_length);
            re += input[t] * std::cos(phase);
            im += input[t] * std::sin(phase);
        }
        EXPECT_NEAR(mags[k], std::hypot(re, im), 1e-3) << k;
    }
    // The transform must leave the block's samples in frame bit for bit.
    EXPECT_EQ(std::vector<float>(frame.data(), frame.data() + frame.size()), input);
}

// A spectrum of 200 bins is too short for the block. The transform has to refuse it, and the
// refusal must surface as this error kind.
TEST(SpectrumMagnitudes, RefusedTransformIsAnFftError) {
    const auto forward = aec::RealFft::forward(aec::block_length);
    aec::AlignedBuffer<float> block(aec::block_length), frame(aec::block_length), mags(aec::spectrum_bins);
    aec::AlignedBuffer<std::complex<float>> spectrum(aec::spectrum_bins);
    auto error = aec::spectrum_magnitudes(forward, block.span(), frame.span(),
                                          spectrum.span().first(200), mags.span());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), aec::EchoCancellerError::Kind::FftError);
    EXPECT_EQ(error->debug_string().rfind("FftError(", 0), 0u);
}

} // namespace
