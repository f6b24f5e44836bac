// The probe on synthetic lanes: white noise as the far end and a microphone that repeats it
// with a chosen lag, fed in the capture's 1,920-sample frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "audio_sync/sync_probe.h"

namespace {

using audio_sync::ReferenceAlignment;
using audio_sync::SyncOutcome;
using audio_sync::SyncProbe;
using audio_sync::SyncState;

// 1,920 samples at 16 kHz last 120 ms. Eight frames give 15,360 samples, short of the
// 16,384-sample window; the ninth brings 17,280, so nine frames is the fewest that can fill one
// analysis.
constexpr std::size_t frame = 1920;
constexpr std::size_t frames_per_analysis = 9;
constexpr std::uint32_t rate = 16000;

// Endless white-noise far end; the microphone repeats it `lag` samples later (earlier for a
// negative lag), scaled, with the lag changeable between frames.
class Room {
public:
    // The seed fixes the noise sequence, so a test sees the same samples on each run with a given
    // standard library. Tests use different seeds to stay independent of one another.
    explicit Room(unsigned seed) : m_rng(seed) {}

    // Takes effect from the next frame. The noise position is kept, so the far end runs on without
    // a break and only the microphone's offset into it jumps.
    void set_lag(long lag) { m_lag = lag; }
    // Scales both lanes, because the microphone is built from the same scaled noise: a quiet far
    // end also means a quiet echo.
    void set_far_gain(float g) { m_far_gain = g; }

    // Next frame of (mic, far).
    std::pair<std::vector<float>, std::vector<float>> next() {
        while (m_noise.size() < m_t + frame + margin * 2) m_noise.push_back(m_dist(m_rng));
        // The noise vector is indexed by absolute position and never trimmed, so any lag within
        // the margin can reach back to samples of earlier frames.
        std::vector<float> mic(frame), far(frame);
        for (std::size_t i = 0; i < frame; ++i) {
            const std::size_t t = m_t + i + margin;
            far[i] = m_far_gain * m_noise[t];
            // A lag of 2400 reads the noise 2,400 samples before the far end's position, so the
            // microphone hears it later; -200 reads 200 samples ahead. The subtraction is done in
            // signed long because the lag may be negative.
            mic[i] = 0.6f * m_far_gain * m_noise[std::size_t(long(t) - m_lag)];
        }
        m_t += frame;
        return {std::move(mic), std::move(far)};
    }

private:
    // Slack on both sides of the read position. At the start the microphone reads from index 12000
    // - lag, and the noise is filled 24,000 samples past the frame, so lags from -12,000 to 12,000
    // stay inside the vector. That covers the probe's own limit of 9,600.
    static constexpr std::size_t margin = 12000;
    std::mt19937 m_rng;
    std::normal_distribution<float> m_dist{0.0f, 0.2f};
    std::vector<float> m_noise;
    std::size_t m_t = 0;
    long m_lag = 0;
    float m_far_gain = 1.0f;
};

// Feeds frames until an analysis ran; returns its outcome (after update_alignment) and
// whether the alignment changed.
struct Step {
    SyncOutcome outcome;
    bool changed;
};

// Drives the probe in the order the tests rely on: feed, then update_alignment with the outcome,
// then apply_alignment. It stops at the frame that produced the outcome, so a lag or gain set
// between two calls holds for all nine frames of the next window. An empty result means nine
// frames brought no outcome, which callers treat as a failure.
std::optional<Step> next_analysis(SyncProbe& probe, Room& room) {
    for (std::size_t f = 0; f < frames_per_analysis; ++f) {
        auto [mic, far] = room.next();
        if (auto outcome = audio_sync::feed_sync_probe(probe, mic, far)) {
            // Must run on each outcome, in order: the reported change is relative to the alignment
            // the earlier outcomes left behind.
            const bool changed = probe.update_alignment(*outcome);
            (void)probe.apply_alignment(mic, far);
            return Step{*outcome, changed};
        }
    }
    return std::nullopt;
}

// Isolates the tests from the variable that switches the window events on. The environment belongs
// to the whole process, so a value set by the shell or by a previous test would otherwise change
// which events are captured.
class ProbeEnv : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv(audio_sync::probe_events_env);
        // Copied into a string at once, since the pointer from getenv may stop being valid after
        // the unsetenv below.
        if (old) m_saved = old;
        unsetenv(audio_sync::probe_events_env);
    }
    // Runs even when an ASSERT ends the test early, so a value set inside a test body cannot leak
    // into the next one.
    void TearDown() override {
        if (m_saved)
            setenv(audio_sync::probe_events_env, m_saved->c_str(), 1);
        else
            unsetenv(audio_sync::probe_events_env);
    }
    // Empty means the variable was not set at all, which is restored differently from a variable
    // set to an empty string.
    std::optional<std::string> m_saved;
};

using Probe = ProbeEnv;

// The expected sizes hang together: correlating 16,384 samples over lags up to 9,600 needs 25,984
// points to avoid circular wrap-around, and the next power of two is 32,768. At 16 kHz the window
// lasts 1.024 s and the largest lag 600 ms.
TEST_F(Probe, SizesForTheCaptureRate) {
    const auto probe = audio_sync::build_sync_probe(rate);
    EXPECT_EQ(probe.window_samples(), 16384u);
    EXPECT_EQ(probe.max_lag_samples(), 9600u);
    EXPECT_EQ(probe.correlation_fft_len(), 32768u);
    EXPECT_EQ(probe.state(), SyncState::Searching);
    EXPECT_EQ(probe.alignment(), ReferenceAlignment::none());
}

TEST_F(Probe, FirstAnalysisComesWithTheNinthFrameAndEveryNinthAfter) {
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(1);
    std::vector<std::size_t> analysed;
    for (std::size_t f = 1; f <= 27; ++f) {
        auto [mic, far] = room.next();
        if (audio_sync::feed_sync_probe(probe, mic, far)) analysed.push_back(f);
    }
    // The third value is the telling one. Windows laid end to end would complete at frames 9, 18
    // and 26, as 3 * 16384 / 1920 = 25.6, so 27 shows that the 896 samples beyond a window do not
    // shorten the wait for the next.
    EXPECT_EQ(analysed, (std::vector<std::size_t>{9, 18, 27}));
}

TEST_F(Probe, MicrophoneDelayedBy2400LocksOnTheThirdWindowAndDelaysTheSpeakerTo320) {
    // Created before the probe is fed, so that the event of the first lock is recorded.
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(2);
    room.set_lag(2400);
    // The first two windows agree on the lag but only build up the count; the alignment must not
    // move before the lock.
    for (std::uint64_t expected = 1; expected <= 2; ++expected) {
        auto step = next_analysis(probe, room);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome.kind, SyncOutcome::Kind::Estimate);
        EXPECT_EQ(step->outcome.state, SyncState::Acquiring);
        EXPECT_EQ(step->outcome.candidate_lag, 2400);
        EXPECT_EQ(step->outcome.accepted_window_count, expected);
        EXPECT_FALSE(step->changed);
    }
    auto third = next_analysis(probe, room);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->outcome.state, SyncState::Locked);
    EXPECT_EQ(third->outcome.stable_lag, 2400);
    EXPECT_EQ(third->outcome.accepted_window_count, 3u);
    EXPECT_TRUE(third->changed);
    // The target is a microphone 320 samples behind the speaker. It is 2,400 behind, so the
    // speaker is held back by 2400 - 320 = 2080 samples.
    EXPECT_EQ(probe.alignment(), ReferenceAlignment::delay_speaker(2080));
    EXPECT_GT(third->outcome.peak_ratio, 10.0f);

    const auto events = capture.with_message(audio_sync::event_alignment_changed);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, qlog::Level::info);
    EXPECT_EQ(e.target, audio_sync::log_target);
    std::vector<std::string> names;
    for (const auto& [k, v] : e.fields) names.push_back(k);
    // Comparing whole vectors pins the order of the fields as well as their names, so adding,
    // renaming or reordering one fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"previous_alignment", "alignment", "mic_delay_samples",
                                               "speaker_delay_samples", "mic_delay_ms", "speaker_delay_ms",
                                               "stable_lag_samples", "state"}));
    EXPECT_EQ(e.field("previous_alignment"), "None");
    EXPECT_EQ(e.field("alignment"), "DelaySpeaker(2080)");
    EXPECT_EQ(e.field("speaker_delay_samples"), "2080");
    EXPECT_EQ(e.field("mic_delay_samples"), "0");
    // 2080 samples / 16 per millisecond = 130 ms. The text is parsed back to a number so that the
    // test does not depend on how many decimals are logged.
    EXPECT_DOUBLE_EQ(std::stod(*e.field("speaker_delay_ms")), 130.0);
    EXPECT_EQ(e.field("stable_lag_samples"), "2400");
    EXPECT_EQ(e.field("state"), "Locked");

    // The same lock reported again changes nothing.
    auto fourth = next_analysis(probe, room);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->outcome.state, SyncState::Locked);
    EXPECT_FALSE(fourth->changed);
    // Still the one event from the third window: a repeated lock must not log again.
    EXPECT_EQ(capture.count(audio_sync::event_alignment_changed), 1u);
}

TEST_F(Probe, MicrophoneAheadBy200DelaysTheMicrophoneTo320BehindTheSpeaker) {
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(3);
    room.set_lag(-200);
    std::optional<Step> step;
    for (int i = 0; i < 3; ++i) step = next_analysis(probe, room);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->outcome.stable_lag, -200);
    EXPECT_TRUE(step->changed);
    // The microphone leads by 200, so it needs 200 samples to draw level and 320 more to trail the
    // speaker: 520 samples, or 32.5 ms.
    EXPECT_EQ(probe.alignment(), ReferenceAlignment::delay_mic(520));
    auto e = capture.first(audio_sync::event_alignment_changed);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->field("alignment"), "DelayMic(520)");
    EXPECT_EQ(e->field("mic_delay_samples"), "520");
    EXPECT_EQ(e->field("speaker_delay_samples"), "0");
    EXPECT_DOUBLE_EQ(std::stod(*e->field("mic_delay_ms")), 32.5);

    // Now the microphone lane comes out 520 samples late, the speaker lane untouched.
    auto [mic, far] = room.next();
    // Two consecutive frames are needed. The first fills the delay line with known samples; only
    // then can the start of the second output be compared with the end of the first input.
    auto [mic2, far2] = room.next();
    (void)probe.apply_alignment(mic, far);
    auto [dmic, dfar] = probe.apply_alignment(mic2, far2);
    EXPECT_EQ(dfar, far2);
    // Output sample 0 is mic[1400], and sample 519 is mic[1919]. From sample 520 on, the output
    // continues with mic2[0], so no sample is lost or repeated at the frame border. ASSERT stops
    // at the first mismatch instead of printing hundreds.
    for (std::size_t i = 0; i < 520; ++i) ASSERT_EQ(dmic[i], mic[frame - 520 + i]);
    for (std::size_t i = 520; i < frame; ++i) ASSERT_EQ(dmic[i], mic2[i - 520]);
}

TEST_F(Probe, QuietFarEndWhileLockedGoesHoldoverHoldoverLost) {
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(4);
    room.set_lag(2400);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_analysis(probe, room));
    ASSERT_EQ(probe.state(), SyncState::Locked);

    // The noise has a standard deviation of 0.2, so a gain of 0.01 brings its RMS to 0.002.
    room.set_far_gain(0.002f / 0.2f); // far-end RMS 0.002, below the 0.003 floor
    const SyncState expected[] = {SyncState::Holdover, SyncState::Holdover, SyncState::Lost};
    for (int i = 0; i < 3; ++i) {
        auto step = next_analysis(probe, room);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome.kind, SyncOutcome::Kind::LowSignal);
        EXPECT_EQ(step->outcome.state, expected[i]) << i;
        // Even the window that gives up the lock still reports the lag it had; only the probe
        // itself forgets it, as checked after the loop.
        EXPECT_EQ(step->outcome.stable_lag, 2400);
        EXPECT_NEAR(step->outcome.reference_rms, 0.002f, 0.0002f);
        // The delay survives two quiet windows and is dropped with the third, so a short pause by
        // the far speaker does not disturb the alignment.
        EXPECT_EQ(step->changed, i == 2) << i;
    }
    // Lost appears only in the outcome. By the time the caller sees it, the probe has already
    // moved on to Searching and is ready to acquire again.
    EXPECT_EQ(probe.state(), SyncState::Searching);
    EXPECT_FALSE(probe.stable_lag());
    EXPECT_EQ(probe.alignment(), ReferenceAlignment::none());
    EXPECT_EQ(probe.quiet_windows(), 3u);
    const auto events = capture.with_message(audio_sync::event_alignment_changed);
    // One event for the lock and one for its loss; the two holdover windows log none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].field("previous_alignment"), "DelaySpeaker(2080)");
    EXPECT_EQ(events[1].field("alignment"), "None");
    EXPECT_EQ(events[1].field("state"), "Lost");
}

TEST_F(Probe, LagSixtySamplesFromTheLockIsAnOutlierThenACloseOneRelocks) {
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(5);
    room.set_lag(2400);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_analysis(probe, room));
    ASSERT_EQ(probe.stable_lag(), 2400);

    // 60 samples away from each accepted lag is too far to count, whereas the 20 samples of the
    // later 2420 are close enough.
    room.set_lag(2460);
    auto outlier = next_analysis(probe, room);
    ASSERT_TRUE(outlier);
    EXPECT_EQ(outlier->outcome.kind, SyncOutcome::Kind::Rejected);
    ASSERT_TRUE(outlier->outcome.reason);
    EXPECT_EQ(outlier->outcome.reason->kind, audio_sync::SyncRejection::Kind::LagOutlier);
    EXPECT_EQ(outlier->outcome.reason->nearest_accepted_lag_samples, 2400);
    EXPECT_EQ(outlier->outcome.reason->debug_string(), "LagOutlier { nearest_accepted_lag_samples: 2400 }");
    // A locked probe does not follow a single deviating window: it goes to holdover and still
    // reports what it measured as the candidate.
    EXPECT_EQ(outlier->outcome.state, SyncState::Holdover);
    EXPECT_EQ(outlier->outcome.candidate_lag, 2460);
    EXPECT_FALSE(outlier->changed); // holdover keeps the delay
    EXPECT_EQ(probe.alignment(), ReferenceAlignment::delay_speaker(2080));

    room.set_lag(2420);
    auto back = next_analysis(probe, room);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->outcome.kind, SyncOutcome::Kind::Estimate);
    EXPECT_EQ(back->outcome.state, SyncState::Locked);
    // Three lags from the lock plus this one. The outlier was never added, so it affects neither
    // the count nor the median.
    EXPECT_EQ(back->outcome.accepted_window_count, 4u);
    EXPECT_EQ(back->outcome.stable_lag, 2400); // median of 2400, 2400, 2400, 2420
}

TEST_F(Probe, AcquisitionRestartsWhenANewLagIsFarFromTheListedOnes) {
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(6);
    room.set_lag(100);
    auto first = next_analysis(probe, room);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome.accepted_window_count, 1u);
    // Unlike in a locked probe, a distant lag here is not rejected as an outlier. There is no lock
    // to protect, so the 150 replaces the 100 and the count starts again at one.
    room.set_lag(150);
    auto second = next_analysis(probe, room);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome.state, SyncState::Acquiring);
    EXPECT_EQ(second->outcome.accepted_window_count, 1u);
    EXPECT_EQ(probe.collect_accepted_lags(), (std::vector<std::int64_t>{150}));
}

TEST_F(Probe, ConstantWindowsGiveNoOutcome) {
    auto probe = audio_sync::build_sync_probe(rate);
    // A level of 0.5 is far above the 0.003 floor, yet the probe returns no outcome at all, not
    // even LowSignal. Eighteen frames cover two full analysis periods, and the state must stay
    // untouched.
    const std::vector<float> dc(frame, 0.5f);
    for (std::size_t f = 0; f < 2 * frames_per_analysis; ++f) EXPECT_FALSE(audio_sync::feed_sync_probe(probe, dc, dc));
    EXPECT_EQ(probe.state(), SyncState::Searching);
}

TEST_F(Probe, MediansUseIntegerHalving) {
    auto probe = audio_sync::build_sync_probe(rate);
    // Each call adds a lag to the history and refreshes the stable lag. With an even count the two
    // middle values are averaged: (10 + 13) / 2 gives 11.
    probe.lag_history_median(10);
    probe.lag_history_median(13);
    EXPECT_EQ(probe.stable_lag(), 11);
    auto negative = audio_sync::build_sync_probe(rate);
    negative.lag_history_median(-100);
    negative.lag_history_median(-103);
    // -203 / 2 is -101 because C++ integer division truncates toward zero; a floor or a right
    // shift would give -102.
    EXPECT_EQ(negative.stable_lag(), -101);
    // The history keeps five lags.
    for (std::int64_t lag : {1, 2, 3, 4, 5, 6}) negative.lag_history_median(lag * 1000);
    // After the six new lags only 2000 to 6000 remain, with 4000 in the middle. Keeping six would
    // give (3000 + 4000) / 2 = 3500, so the value pins the length of the history.
    EXPECT_EQ(negative.stable_lag(), 4000);
}

TEST_F(Probe, MissWhileSearchingOrAcquiringFollowsTheTable) {
    auto probe = audio_sync::build_sync_probe(rate);
    // A miss without a candidate on a fresh probe leaves it searching with nothing accepted.
    auto report = probe.record_lag_window(std::nullopt, std::nullopt);
    EXPECT_EQ(report.state, SyncState::Searching);
    EXPECT_EQ(report.accepted_window_count, 0u);

    Room room(7);
    room.set_lag(300);
    ASSERT_TRUE(next_analysis(probe, room));
    ASSERT_EQ(probe.state(), SyncState::Acquiring);
    // This miss carries a candidate. The lag is passed on in the report but not accepted, so the
    // count stays at the one lag from the window before.
    report = probe.record_lag_window(42, 0.5f);
    EXPECT_EQ(report.state, SyncState::Acquiring);
    EXPECT_EQ(report.accepted_window_count, 1u);
    EXPECT_EQ(report.candidate_lag, 42);
    // Four misses push the one accepted lag out of the list.
    for (int i = 0; i < 3; ++i) report = probe.record_lag_window(std::nullopt, std::nullopt);
    EXPECT_EQ(report.state, SyncState::Searching);
    EXPECT_EQ(report.accepted_window_count, 0u);
}

// A window result that reports `lag` as the stable lag in `state`.
SyncOutcome reporting(std::int64_t lag, SyncState state = SyncState::Locked) {
    // Lets the alignment tests call update_alignment directly, without audio or the three windows
    // a real lock takes. Fields not set here keep their defaults.
    SyncOutcome o;
    o.kind = SyncOutcome::Kind::Estimate;
    o.state = state;
    o.stable_lag = lag;
    o.candidate_lag = lag;
    return o;
}

struct TargetCase {
    std::int64_t lag;
    ReferenceAlignment alignment;
    double mic_ms, speaker_ms;
};

// Deriving from ProbeEnv as well keeps the environment cleared for the parameterised cases.
class AlignmentTarget : public ProbeEnv, public ::testing::WithParamInterface<TargetCase> {};

// A first lock: a lead inside 192..2,000 is left alone, one outside is moved to 320.
TEST_P(AlignmentTarget, FirstLockTargetsA320SampleLeadOnlyOutsideTheBand) {
    const auto c = GetParam();
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    const bool changed = probe.update_alignment(reporting(c.lag));
    EXPECT_EQ(probe.alignment(), c.alignment) << probe.alignment().debug_string();
    // A fresh probe starts at None, so a change is due exactly when the expected alignment is
    // something else.
    EXPECT_EQ(changed, !(c.alignment == ReferenceAlignment::none()));
    const auto events = capture.with_message(audio_sync::event_alignment_changed);
    if (!changed) {
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.field("previous_alignment"), "None");
    EXPECT_EQ(e.field("alignment"), c.alignment.debug_string());
    EXPECT_EQ(e.field("mic_delay_samples"), std::to_string(c.alignment.mic_delay()));
    EXPECT_EQ(e.field("speaker_delay_samples"), std::to_string(c.alignment.speaker_delay()));
    EXPECT_DOUBLE_EQ(std::stod(*e.field("mic_delay_ms")), c.mic_ms);
    EXPECT_DOUBLE_EQ(std::stod(*e.field("speaker_delay_ms")), c.speaker_ms);
    EXPECT_EQ(e.field("stable_lag_samples"), std::to_string(c.lag));
    EXPECT_EQ(e.field("state"), "Locked");
}

// The pairs 191/192 and 2000/2001 sit on either side of the band's edges, which belong to the band
// themselves. A lag of 191 needs 320 - 191 = 129 samples on the microphone (8.0625 ms); 2001 needs
// 2001 - 320 = 1681 on the speaker (105.0625 ms).
INSTANTIATE_TEST_SUITE_P(
    Lags, AlignmentTarget,
    ::testing::Values(TargetCase{-320, ReferenceAlignment::delay_mic(640), 40.0, 0.0},
                      TargetCase{0, ReferenceAlignment::delay_mic(320), 20.0, 0.0},
                      TargetCase{191, ReferenceAlignment::delay_mic(129), 8.0625, 0.0},
                      TargetCase{192, ReferenceAlignment::none(), 0.0, 0.0},
                      TargetCase{566, ReferenceAlignment::none(), 0.0, 0.0},
                      TargetCase{2000, ReferenceAlignment::none(), 0.0, 0.0},
                      TargetCase{2001, ReferenceAlignment::delay_speaker(1681), 0.0, 105.0625},
                      TargetCase{4800, ReferenceAlignment::delay_speaker(4480), 0.0, 280.0}));

// Once set, a delay stays while the lead it leaves is inside the band; leaving it re-targets
// from the raw lag (to None when that is inside the band).
TEST_F(Probe, DelayIsKeptWhileTheLeadItLeavesStaysInTheBand) {
    struct Case {
        std::int64_t first, then;
        SyncState state;
        ReferenceAlignment expected;
    };
    // The lead in the margin is the new lag minus the speaker delay plus the microphone delay
    // already in force, for example 2300 - 1681 = 619 or 150 + 129 = 279. When it falls outside
    // 192..2,000, the raw lag decides: 3682 gives 3682 - 320 = 3362, while 1872 is itself inside
    // the band and gives None. Lost drops the delay whatever the lag; 2100 would otherwise leave a
    // lead of 419.
    const Case cases[] = {
        {2001, 2300, SyncState::Locked, ReferenceAlignment::delay_speaker(1681)},  // lead 619
        {2001, 1873, SyncState::Locked, ReferenceAlignment::delay_speaker(1681)},  // lead 192
        {2001, 1872, SyncState::Locked, ReferenceAlignment::none()},               // lead 191
        {2001, 3682, SyncState::Locked, ReferenceAlignment::delay_speaker(3362)},  // lead 2001
        {2001, 1500, SyncState::Holdover, ReferenceAlignment::none()},             // lead -181
        {2001, 2100, SyncState::Holdover, ReferenceAlignment::delay_speaker(1681)}, // held
        {2001, 2100, SyncState::Lost, ReferenceAlignment::none()},
        {191, 150, SyncState::Locked, ReferenceAlignment::delay_mic(129)},         // lead 279
        {191, 62, SyncState::Locked, ReferenceAlignment::delay_mic(258)},          // lead 191
        {191, 1871, SyncState::Locked, ReferenceAlignment::delay_mic(129)},        // lead 2000
        {191, 1872, SyncState::Locked, ReferenceAlignment::none()},                // lead 2001
        {-320, -100, SyncState::Locked, ReferenceAlignment::delay_mic(640)},       // lead 540
        {566, 150, SyncState::Locked, ReferenceAlignment::delay_mic(170)},
        {566, 2500, SyncState::Locked, ReferenceAlignment::delay_speaker(2180)},
    };
    for (const auto& c : cases) {
        // A new probe for each row, since the delay left by one case would change the result of
        // the next.
        auto probe = audio_sync::build_sync_probe(rate);
        (void)probe.update_alignment(reporting(c.first));
        const auto before = probe.alignment();
        const bool changed = probe.update_alignment(reporting(c.then, c.state));
        EXPECT_EQ(probe.alignment(), c.expected)
            << c.first << " then " << c.then << ": " << probe.alignment().debug_string();
        // Measured against the alignment after the first lag, not against None: going back to None
        // counts as a change too.
        EXPECT_EQ(changed, !(before == c.expected)) << c.first << " then " << c.then;
    }
}

// Clock drift moves the lead by -2 samples a second for a minute, from 300 across the band's
// lower edge: the one crossing re-targets once; no other window resets the canceller.
TEST_F(Probe, LeadDriftingTwoSamplesASecondRetargetsAtMostOnce) {
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    Room room(9);
    // The edge at 192 is reached after (300 - 192) / 2 = 54 s. Sixty windows of nine 120 ms frames
    // last 64.8 s, which leaves time for the median of recent lags to cross as well.
    const double start_lead = 300.0, drift_per_second = -2.0;
    std::size_t windows = 0, changes = 0, frames = 0;
    while (windows < 60) {
        const double seconds = double(frames * frame) / double(rate);
        // The lag is recomputed for each frame, so it also slides inside a window, by about two
        // samples. That is small enough for successive lags to count as close to each other.
        room.set_lag(std::lround(start_lead + drift_per_second * seconds));
        auto [mic, far] = room.next();
        ++frames;
        if (auto outcome = audio_sync::feed_sync_probe(probe, mic, far)) {
            ++windows;
            if (probe.update_alignment(*outcome)) ++changes;
        }
        (void)probe.apply_alignment(mic, far);
    }
    ASSERT_EQ(probe.state(), SyncState::Locked);
    ASSERT_TRUE(probe.stable_lag());
    const std::int64_t lag = *probe.stable_lag();
    // The lead that remains once the delay in force is applied; this, not the raw lag, has to end
    // inside the band.
    const std::int64_t left = lag - std::int64_t(probe.alignment().speaker_delay()) +
                              std::int64_t(probe.alignment().mic_delay());
    std::printf("[ METRICS  ] drifting lead: %zu windows, final lag %lld, alignment %s, %zu changes\n", windows,
                static_cast<long long>(lag), probe.alignment().debug_string().c_str(), changes);
    // Without this check the limit on changes below could pass simply because the drift never
    // reached the edge.
    EXPECT_LT(lag, audio_sync::lead_band_low) << "the drift crossed the band's edge";
    EXPECT_LE(changes, 1u);
    // Ties the return value to the log: each reported change has exactly one event.
    EXPECT_EQ(capture.count(audio_sync::event_alignment_changed), changes);
    EXPECT_GE(left, audio_sync::lead_band_low);
    EXPECT_LE(left, audio_sync::lead_band_high);
}

struct GateCase {
    const char* value; // nullptr: unset
    bool events;
};

class ProbeEventGate : public ProbeEnv, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ProbeEventGate, OnlyExactlyOneEnablesTheWindowEvents) {
    const auto c = GetParam();
    // SetUp has already cleared the variable, so a null value needs no action here, and TearDown
    // undoes whatever is set.
    if (c.value) setenv(audio_sync::probe_events_env, c.value, 1);
    qlog::Capture capture;
    auto probe = audio_sync::build_sync_probe(rate);
    EXPECT_EQ(probe.events_enabled(), c.events);
    Room room(8);
    room.set_lag(2400);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_analysis(probe, room));
    ASSERT_EQ(probe.alignment(), ReferenceAlignment::delay_speaker(2080)); // estimated either way
    // The gate covers the per-window events only; a change of alignment is logged whatever the
    // variable says.
    EXPECT_EQ(capture.count(audio_sync::event_alignment_changed), 1u);
    const auto windows = capture.with_message(audio_sync::event_probe);
    if (!c.events) {
        EXPECT_TRUE(windows.empty());
        return;
    }
    // Acquiring (no lag), Acquiring again (unchanged: silent), Locked, Locked again (silent).
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].field("state"), "Acquiring");
    // Before the lock there is no stable lag, and the field is left out instead of being written
    // as zero, which would be a valid lag.
    EXPECT_FALSE(windows[0].field("stable_lag_samples"));
    EXPECT_EQ(windows[1].field("state"), "Locked");
    EXPECT_EQ(windows[1].field("stable_lag_samples"), "2400");
    std::vector<std::string> names;
    for (const auto& [k, v] : windows[1].fields) names.push_back(k);
    // Taken from the Locked event, as the Acquiring one lacks the stable lag.
    EXPECT_EQ(names, (std::vector<std::string>{"capture_time_sec", "state", "stable_lag_samples",
                                               "candidate_lag_samples", "accepted_window_count", "confidence",
                                               "peak_ratio", "distinctiveness", "drift_ppm"}));
}

// Both "true" and "01" would pass a truthiness or numeric test; they are here to show that only
// the exact text "1" counts.
INSTANTIATE_TEST_SUITE_P(Values, ProbeEventGate,
                         ::testing::Values(GateCase{"1", true}, GateCase{"true", false}, GateCase{"01", false},
                                           GateCase{nullptr, false}));

} // namespace
