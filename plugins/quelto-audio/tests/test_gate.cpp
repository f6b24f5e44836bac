/*
 * Drives the echo gate with constant-level signals and checks its output sample by sample,
 * together with its frame counts and learned echo offset. The gate overwrites the processed signal
 * in place and keeps its state between calls, so each test builds its own gate and the order of
 * the calls is the scenario. Most scenarios start with one echo-only sub-frame, which teaches the
 * offset and starts the hold that later talk has to wait out. The last tests check the level
 * functions on their own: their floors and the limit above which the speaker counts as heard.
 */
#include "quelto_audio/gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using quelto_audio::EchoGate;
using quelto_audio::level_db;

namespace {

// 320 samples, as the counts below show: a frame of 1920 is six sub-frames.
constexpr std::size_t sub = quelto_audio::gate_subframe_samples;

// One sub-frame's three signals, as constant levels.
struct Shape {
    float speaker;
    float raw;
    float processed;
};

// Far end loud, the canceller removed ~39 dB: echo only (teaches the offset, mutes).
constexpr Shape echo_only{0.1f, 0.01f, 0.0001f};
// Near-end voice the canceller kept: talk by the keep rule.
constexpr Shape kept_talk{0.1f, 0.3f, 0.3f};
// Raw far above speaker + offset, canceller removed 14 dB: talk only through double talk.
constexpr Shape double_talk{0.1f, 0.5f, 0.1f};

// Feeds n samples of one shape and returns what the gate left in the processed buffer. With the
// default n, each call is exactly one further sub-frame for the same gate.
std::vector<float> run(EchoGate& gate, Shape s, std::size_t n = sub) {
    std::vector<float> processed(n, s.processed);
    const std::vector<float> raw(n, s.raw), speaker(n, s.speaker);
    gate.process(processed, raw, speaker);
    return processed;
}

// The ramp uses j + 1, so sample 0 is already down to 79/80 and sample 79 is exactly zero. The
// tests compare with ASSERT_EQ, so this expression has to round just as the gate's own ramp does.
float fade_out(float x, std::size_t j) {
    return j < 80 ? x * (1.0f - static_cast<float>(j + 1) / 80.0f) : 0.0f;
}
// Mirror of fade_out: sample 0 comes through at 1/80 and sample 79 at full level.
float fade_in(float x, std::size_t j) {
    return j < 80 ? x * (static_cast<float>(j + 1) / 80.0f) : x;
}

// A failed ASSERT_EQ leaves only this helper, so the calling test goes on with its next check.
void expect_all(const std::vector<float>& got, float value, const char* what) {
    for (std::size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j], value) << what << " at " << j;
}

} // namespace

// Raw is 40 times processed, a removal of about 32 dB, yet nothing may be muted while the speaker
// is silent.
TEST(EchoGate, SilentSpeakerNeverMutes) {
    EchoGate gate;
    std::vector<float> processed(1920), raw(1920);
    for (std::size_t i = 0; i < processed.size(); ++i) {
        processed[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));
        raw[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    }
    const std::vector<float> before = processed;
    const std::vector<float> speaker(1920, 0.0f);
    gate.process(processed, raw, speaker);
    EXPECT_EQ(processed, before);
    EXPECT_EQ(gate.frames_total(), 6u);
    EXPECT_EQ(gate.frames_gated(), 0u);
}

// A new gate starts open, so the first muted sub-frame ramps down over 80 samples instead of
// cutting off. That fading sub-frame already counts as gated, which makes all six.
TEST(EchoGate, EchoOnlyFromFirstSubframeFadesOutThenZeros) {
    EchoGate gate;
    const auto out = run(gate, echo_only, 1920);
    for (std::size_t j = 0; j < sub; ++j)
        ASSERT_EQ(out[j], fade_out(echo_only.processed, j)) << "sample " << j;
    EXPECT_EQ(out[79], 0.0f) << "the 80th sample is already silent";
    for (std::size_t j = sub; j < out.size(); ++j) ASSERT_EQ(out[j], 0.0f) << "sample " << j;
    EXPECT_EQ(gate.frames_total(), 6u);
    EXPECT_EQ(gate.frames_gated(), 6u);
}

// Gated are sf0, the four held talk sub-frames and sf17, six in all. The sub-frame that fades in
// counts as open.
TEST(EchoGate, KeptTalkOpensAfterHoldAndClosesTenSubframesAfterLastTalk) {
    EchoGate gate;
    // sf0 echo; sf1..7 talk; sf8..17 echo again.
    std::vector<std::vector<float>> out;
    out.push_back(run(gate, echo_only));
    for (int i = 1; i <= 7; ++i) out.push_back(run(gate, kept_talk));
    for (int i = 8; i <= 17; ++i) out.push_back(run(gate, echo_only));

    // The hold reloaded at sf0 keeps sf1..sf4 muted though they are talk.
    for (int i = 1; i <= 4; ++i) expect_all(out[static_cast<std::size_t>(i)], 0.0f, "held");
    for (std::size_t j = 0; j < sub; ++j)
        ASSERT_EQ(out[5][j], fade_in(kept_talk.processed, j)) << "fade-in at " << j;
    expect_all(out[6], kept_talk.processed, "open talk");
    expect_all(out[7], kept_talk.processed, "open talk");
    // Talk hold: open for ten sub-frames after the last talk (sf8..sf16), closed at sf17.
    for (int i = 8; i <= 16; ++i) expect_all(out[static_cast<std::size_t>(i)], echo_only.processed, "talk hold");
    for (std::size_t j = 0; j < sub; ++j)
        ASSERT_EQ(out[17][j], fade_out(echo_only.processed, j)) << "fade-out at " << j;
    EXPECT_EQ(gate.frames_total(), 18u);
    EXPECT_EQ(gate.frames_gated(), 6u);
}

// Speaker at -20 dB with a learned offset of about -20 dB predicts echo near -40 dB. Raw at about
// -6 dB is far above that, so it is taken as talk, but only once the offset is known.
TEST(EchoGate, DoubleTalkNeedsLearnedOffset) {
    EchoGate fresh;
    for (int i = 0; i < 6; ++i) run(fresh, double_talk);
    EXPECT_FALSE(fresh.offset_known()) << "14 dB removal is below the learning threshold";
    EXPECT_EQ(fresh.frames_gated(), 6u) << "without an offset, double talk is never detected";

    EchoGate learned;
    run(learned, echo_only);
    ASSERT_TRUE(learned.offset_known());
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 6; ++i) out.push_back(run(learned, double_talk));
    // Talk from sf1 on: the hold from sf0 runs out after four more sub-frames.
    for (int i = 0; i < 4; ++i) expect_all(out[static_cast<std::size_t>(i)], 0.0f, "held");
    for (std::size_t j = 0; j < sub; ++j)
        ASSERT_EQ(out[4][j], fade_in(double_talk.processed, j)) << "fade-in at " << j;
    expect_all(out[5], double_talk.processed, "open");
    // The echo sub-frame plus the four held ones.
    EXPECT_EQ(learned.frames_gated(), 5u);
}

TEST(EchoGate, OffsetTakesFirstValueThenMovesFivePercentAndFallsAtMostPointFifteen) {
    EchoGate gate;
    run(gate, echo_only); // R - S = about -20 dB
    // The raw level uses the 0.00001 floor and the speaker level the default one. EXPECT_FLOAT_EQ
    // allows only a few rounding steps, so the expected value is built from the same level_db
    // calls.
    const float first = level_db(std::vector<float>(sub, echo_only.raw), 0.00001f) -
                        level_db(std::vector<float>(sub, echo_only.speaker));
    EXPECT_FLOAT_EQ(gate.echo_offset_db(), first);

    // Without the cap the offset would fall by 5 % of 20 dB, to about -21 dB; with it, it goes to
    // about -20.15 dB. Processed is lowered along with raw to keep the removal large, since little
    // removal teaches nothing.
    run(gate, {0.1f, 0.001f, 0.000001f}); // x about -40: the fall is capped at 3 dB · 5 %
    EXPECT_NEAR(gate.echo_offset_db(), first - 0.15f, 1e-4);

    // Read before the next run, which moves the offset. The rise has no such cap: from -20.15 dB
    // towards 0 dB, 5 % gives about -19.14 dB, a step of 1 dB.
    const float old = gate.echo_offset_db();
    run(gate, {0.1f, 0.1f, 0.0001f}); // x about 0 dB
    const float x = level_db(std::vector<float>(sub, 0.1f), 0.00001f) -
                    level_db(std::vector<float>(sub, 0.1f));
    EXPECT_NEAR(gate.echo_offset_db(), 0.95f * old + 0.05f * x, 1e-4);
}

// The 100 samples count as one sub-frame in the hold and in the totals. Five are gated before it,
// then it ramps over 80 samples and passes the last 20 unchanged.
TEST(EchoGate, ShortFrameIsOneSubframeAndFadesInOverFirstEighty) {
    EchoGate gate;
    run(gate, echo_only);
    for (int i = 0; i < 4; ++i) run(gate, kept_talk);
    const auto out = run(gate, kept_talk, 100);
    ASSERT_EQ(out.size(), 100u);
    for (std::size_t j = 0; j < 100; ++j)
        ASSERT_EQ(out[j], fade_in(kept_talk.processed, j)) << "sample " << j;
    EXPECT_EQ(gate.frames_total(), 6u);
    EXPECT_EQ(gate.frames_gated(), 5u);
}

// The speaker's 1925 samples set the length, and the five processed samples past it stay as they
// were. The zero check starts at 320 because the first sub-frame holds the fade.
TEST(EchoGate, WorksOnShortestSliceOnly) {
    EchoGate gate;
    std::vector<float> processed(1930, echo_only.processed);
    const std::vector<float> raw(1930, echo_only.raw), speaker(1925, echo_only.speaker);
    gate.process(processed, raw, speaker);
    EXPECT_EQ(gate.frames_total(), 7u) << "six whole sub-frames and one of five samples";
    for (std::size_t j = 1925; j < 1930; ++j) EXPECT_EQ(processed[j], echo_only.processed);
    for (std::size_t j = 320; j < 1925; ++j) ASSERT_EQ(processed[j], 0.0f);
}

// The default floor lies at -180 dB, an amplitude of 1e-9; the floor of 0.00001 gives -100 dB. One
// NaN spoils the sum, and the level then falls to the floor instead of becoming NaN.
TEST(Levels, NanSumAndSilenceSitOnTheFloor) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NEAR(level_db(std::vector<float>{0.5f, nan}), -180.0f, 1e-3);
    EXPECT_NEAR(level_db(std::vector<float>(10, 0.0f)), -180.0f, 1e-3);
    EXPECT_NEAR(level_db(std::vector<float>(10, 0.0f), 0.00001f), -100.0f, 1e-3);
}

// The limit of -50 dB is an amplitude of about 0.00316, so the two values sit just on either side
// of it.
TEST(Levels, SpeakerHeardAboveMinusFiftyDb) {
    EXPECT_TRUE(quelto_audio::speaker_heard(std::vector<float>(1920, 0.0032f)));  // -49.9 dB
    EXPECT_FALSE(quelto_audio::speaker_heard(std::vector<float>(1920, 0.0031f))); // -50.2 dB
    EXPECT_FALSE(quelto_audio::speaker_heard(std::vector<float>{}));
}
