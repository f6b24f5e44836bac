/*
 * Drives a state object through microphone start and stop events and checks what it permits
 * afterwards. A newly active app or the stop of an active one raises a generation number. Stopping
 * the last active app hands that number back, and a later end card is allowed only while the
 * number still matches and no quiet period runs. Snoozes hold back decisions for single apps
 * instead. Time is passed in as an argument, so the tests cross minutes without waiting. The last
 * two tests cover the list of recently seen microphone apps.
 */
#include "detect/detect_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using detect::DetectState;
using detect::InstalledApp;
using namespace std::chrono_literals;

// "zoom" and "teams" are built-in services too, so their "(mine)" labels must not appear in
// results; only "jitsi" takes its name from this list.
const std::vector<detect::AppRef> custom{{"zoom", "Zoom (mine)"}, {"teams", "Teams (mine)"}, {"jitsi", "Jitsi (mine)"}};
const auto t0 = DetectState::Clock::time_point{} + 10'000s;

auto never_ignored = [](std::string_view) { return false; };

// Names come out as "zoom app" and the like, which no expected result contains, so a test fails if
// an outcome copies the installed name instead of the looked-up one.
std::vector<InstalledApp> apps(std::initializer_list<const char*> ids) {
    std::vector<InstalledApp> out;
    for (const char* id : ids)
        out.push_back({id, std::string(id) + " app"});
    return out;
}

TEST(DetectState, StartsEmpty) {
    DetectState state;
    EXPECT_FALSE(state.meeting_app_active());
    EXPECT_EQ(state.generation(), 0u);
    EXPECT_FALSE(state.may_decide("zoom", t0));
    // Zero equals the starting generation and nothing holds the check back, so it passes even
    // before any app has run.
    EXPECT_TRUE(state.may_raise_end_card(0, t0));
}

TEST(DetectState, MicStartedSortsMeetingAppsFromOthers) {
    DetectState state;
    // "ZOOM" and "zoom.exe" resolve to one service yet stay two entries, each with its id as
    // given. "arecord" matches neither a built-in nor a custom name, so it goes to the other list.
    const auto outcome = state.on_mic_started(apps({"arecord", "ZOOM", "zoom.exe", "teams", "JITSI"}), custom,
                                              never_ignored, t0);
    const std::vector<DetectState::StartedApp> started{
        // Known meeting applications keep their service's name; custom names follow.
        {"ZOOM", "Zoom"}, {"zoom.exe", "Zoom"}, {"teams", "Microsoft Teams"}, {"JITSI", "Jitsi (mine)"}};
    EXPECT_EQ(outcome.started, started);
    EXPECT_EQ(outcome.other_mic_apps, std::vector<std::string>{"arecord"});
    EXPECT_EQ(state.generation(), 1u) << "one step for the whole event";
    EXPECT_TRUE(state.meeting_app_active());
    EXPECT_TRUE(state.may_decide("ZOOM", t0));
    EXPECT_FALSE(state.may_decide("zoom", t0)) << "active ids are compared exactly";
}

TEST(DetectState, AlreadyActiveAppGetsNoSecondDecision) {
    DetectState state;
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0);
    const auto again = state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0 + 1s);
    EXPECT_TRUE(again.started.empty());
    EXPECT_TRUE(again.other_mic_apps.empty());
    EXPECT_EQ(state.generation(), 1u);
}

TEST(DetectState, IgnoredAppIsNeitherActiveNorRemembered) {
    DetectState state;
    std::vector<std::string> asked;
    const auto outcome = state.on_mic_started(
        apps({"zoom", "arecord"}), custom,
        [&](std::string_view id) {
            // Recording the ids shows that the filter is asked about "arecord" too, not just about
            // meeting apps, and in event order.
            asked.emplace_back(id);
            return true;
        },
        t0);
    EXPECT_TRUE(outcome.started.empty());
    EXPECT_TRUE(outcome.other_mic_apps.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{"zoom", "arecord"}));
    EXPECT_EQ(state.generation(), 0u);
    EXPECT_FALSE(state.meeting_app_active());
}

TEST(DetectState, MicStoppedStartsOneEndCheckForTheLastApp) {
    DetectState state;
    state.on_mic_started(apps({"zoom", "teams"}), custom, never_ignored, t0);
    ASSERT_EQ(state.generation(), 1u);

    EXPECT_EQ(state.on_mic_stopped(apps({"arecord"})), std::nullopt);
    EXPECT_EQ(state.generation(), 1u) << "stopping an inactive app changes nothing";

    EXPECT_EQ(state.on_mic_stopped(apps({"zoom"})), std::nullopt) << "one of two still active";
    EXPECT_EQ(state.generation(), 2u);

    // The returned 3 is the generation after this stop: 1 from the start, 2 from zoom, 3 from
    // teams. The caller keeps it for may_raise_end_card.
    EXPECT_EQ(state.on_mic_stopped(apps({"teams"})), std::optional<std::uint64_t>(3));
    EXPECT_FALSE(state.meeting_app_active());

    EXPECT_EQ(state.on_mic_stopped(apps({"teams"})), std::nullopt) << "nothing was active";
    EXPECT_EQ(state.generation(), 3u);
}

TEST(DetectState, EndCheckStaysSilentWhenSomethingHappenedMeanwhile) {
    DetectState state;
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0);
    // The start made the generation 1 and this stop makes it 2. The second start and stop below
    // move it to 3 and 4, so a check holding 2 can no longer match.
    const auto expected = state.on_mic_stopped(apps({"zoom"}));
    ASSERT_TRUE(expected);
    EXPECT_TRUE(state.may_raise_end_card(*expected, t0 + 10s));

    // Picked up again and dropped again within the wait: the first check stays silent.
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0 + 3s);
    EXPECT_FALSE(state.may_raise_end_card(*expected, t0 + 10s)) << "active again";
    const auto second = state.on_mic_stopped(apps({"zoom"}));
    ASSERT_TRUE(second);
    EXPECT_FALSE(state.may_raise_end_card(*expected, t0 + 10s));
    EXPECT_TRUE(state.may_raise_end_card(*second, t0 + 14s));
}

TEST(DetectState, QuietPeriodHoldsEndCardsForTenMinutes) {
    DetectState state;
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0);
    const auto expected = *state.on_mic_stopped(apps({"zoom"}));
    state.hold_end_check(t0);
    // The hold runs from t0 for 600 s and its end is exclusive: 599 s is still quiet, 600 s is
    // not. The number taken before the hold stays valid.
    EXPECT_FALSE(state.may_raise_end_card(expected, t0 + 599s));
    EXPECT_TRUE(state.may_raise_end_card(expected, t0 + 600s));
}

TEST(DetectState, NewMeetingAppEndsTheQuietPeriod) {
    DetectState state;
    state.hold_end_check(t0);
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0 + 1s);
    const auto expected = *state.on_mic_stopped(apps({"zoom"}));
    // Without the start at t0 + 1s the hold would last until t0 + 600s and refuse this check.
    EXPECT_TRUE(state.may_raise_end_card(expected, t0 + 11s));
}

TEST(DetectState, SnoozeSilencesTheDecisionForHalfAnHour) {
    DetectState state;
    state.on_mic_started(apps({"zoom"}), custom, never_ignored, t0);
    state.snooze_meeting_app("zoom", t0);
    EXPECT_FALSE(state.may_decide("zoom", t0 + 1799s));
    EXPECT_TRUE(state.may_decide("zoom", t0 + 1800s));

    state.snooze_meeting_app("zoom", t0 + 100s); // replaces the earlier deadline
    EXPECT_FALSE(state.may_decide("zoom", t0 + 1800s));
    EXPECT_TRUE(state.may_decide("zoom", t0 + 1900s));
}

TEST(DetectState, SnoozeActiveAppsCoversEveryActiveAppAndEndsTheQuiet) {
    DetectState state;
    state.on_mic_started(apps({"zoom", "teams"}), custom, never_ignored, t0);
    state.hold_end_check(t0);
    // Both deadlines become t0 + 5s + 1800s, hence the step between 1804 and 1805 below.
    state.snooze_active_apps(t0 + 5s);
    EXPECT_FALSE(state.may_decide("zoom", t0 + 1804s));
    EXPECT_FALSE(state.may_decide("teams", t0 + 1804s));
    EXPECT_TRUE(state.may_decide("teams", t0 + 1805s));

    // Two apps stopping in one event still give a single number. The hold from t0 would otherwise
    // block the check at t0 + 20s.
    const auto expected = *state.on_mic_stopped(apps({"zoom", "teams"}));
    EXPECT_TRUE(state.may_raise_end_card(expected, t0 + 20s)) << "audio_stop ended the quiet";
}

TEST(RecentMicApps, SelectsOnlyIdsWorthRemembering) {
    // The empty id, the app's own id in any letter case, the "com.apple." id and the path are
    // dropped. The Apple prefix is compared exactly, so "Com.Apple.Other" stays.
    const std::vector<std::string> ids{"arecord", "", "App.Quelto.Desktop", "com.apple.voice",
                                       "/usr/bin/rec", "Com.Apple.Other", "obs"};
    EXPECT_EQ(detect::select_mic_apps_to_remember(ids, "app.quelto.desktop"),
              (std::vector<std::string>{"arecord", "Com.Apple.Other", "obs"}));
}

TEST(RecentMicApps, NewestFirstWithoutCaseTwinsAtMostEight) {
    std::vector<std::string> recent{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "OBS"};
    // Ids are put in front one after another, so the last one, "obs", ends up first. It displaces
    // "OBS", and of the remaining entries "a" to "f" fill the list up to eight.
    detect::push_recent_mic_apps(recent, std::vector<std::string>{"arecord", "obs"});
    EXPECT_EQ(recent, (std::vector<std::string>{"obs", "arecord", "a", "b", "c", "d", "e", "f"}));

    std::vector<std::string> short_list{"x", "Y"};
    detect::push_recent_mic_apps(short_list, std::vector<std::string>{"y"});
    EXPECT_EQ(short_list, (std::vector<std::string>{"y", "x"}));
}

} // namespace
