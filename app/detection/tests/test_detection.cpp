// The detect runtime: events from the microphone source turned into the detection state, the
// remembered microphone users in the real settings file, decision and end-check threads, and
// the thread's end when its source ends or the program exits.
#include <gmock/gmock.h>

#include <dirent.h>

#include <fstream>

#include "core/settings.h"
#include "detection_fixture.h"

namespace {

using namespace detection_test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// The lock lives until the end of the full expression, so the list is copied while it is still
// held.
std::vector<std::string> recent(DetectionRig& rig) { return rig.state->settings_state.lock()->recent_mic_apps; }
// Reads what was really saved. An unreadable file fails the test but gives an empty list, so
// nothing is dereferenced without a value.
std::vector<std::string> recent_in_file(DetectionRig& rig) {
    auto settings = quelto::deserialize_settings(testkit::read_file(rig.settings_file()));
    EXPECT_TRUE(settings) << "settings.json is missing or unreadable";
    return settings ? settings->recent_mic_apps : std::vector<std::string>{};
}

// The names of this process's threads.
std::vector<std::string> task_names() {
    std::vector<std::string> names;
    // Linux lists a directory per thread here, with the thread's name in comm.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between the listing and the read; its name is then skipped.
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}
// Linux keeps at most 15 characters of a thread name, so a longer name would not be found by this
// comparison.
bool has_task(std::string_view name) {
    auto names = task_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}
// Polls in real time, for ends of threads that the hand clock does not announce. The condition is
// looked at before the deadline, so one that already holds returns at once.
bool wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + real_deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Ids are compared without regard to case: "foo" replaces the stored "FOO" instead of standing
// beside it, and moves to the front in its new spelling.
TEST(RememberMicApps, PutsOtherMicrophoneUsersFirstInTheSettingsFile) {
    DetectionRig rig;
    rig.settings([](auto& s) { s.recent_mic_apps = {"bar", "FOO", "baz"}; });
    quelto::handle_mic_event(rig.env, started({{"foo", "Foo"}}));
    EXPECT_THAT(recent(rig), ElementsAre("foo", "bar", "baz"));
    EXPECT_THAT(recent_in_file(rig), ElementsAre("foo", "bar", "baz"));

    // Each id goes to the front in turn: the last of one event ends up first.
    quelto::handle_mic_event(rig.env, started({{"one", "One"}, {"two", "Two"}}));
    EXPECT_THAT(recent_in_file(rig), ElementsAre("two", "one", "foo", "bar", "baz"));
    // Applications that are merely remembered do not count as meeting applications, so they start
    // no decision.
    EXPECT_FALSE(rig.detect->meeting_app_active());
}

// Twelve stored ids and the new one make 13; the first eight stay, so "new" is followed by app0 to
// app6 and app7 to app11 drop out.
TEST(RememberMicApps, CutsALongListFromTheFileToEight) {
    DetectionRig rig;
    quelto::Settings stored;
    for (int i = 0; i < 12; ++i) stored.recent_mic_apps.push_back("app" + std::to_string(i));
    // The long list is written straight to the file, as adding the ids by events would have cut it
    // on the way.
    testkit::write_file(rig.settings_file(), quelto::serialize_settings(stored));
    quelto::load_settings(*rig.state, rig.settings_file());
    quelto::handle_mic_event(rig.env, started({{"new", "New"}}));
    EXPECT_THAT(recent_in_file(rig),
                ElementsAre("new", "app0", "app1", "app2", "app3", "app4", "app5", "app6"));
}

// The program's own id is recognised whatever its capitals. Ids beginning with com.apple., paths
// beginning with a slash and empty ids are left out as well.
TEST(RememberMicApps, NeverTheProgramItselfSystemIdsOrPaths) {
    DetectionRig rig;
    quelto::handle_mic_event(rig.env,
                             started({{"App.Quelto.Desktop", "Quelto"}, {"com.apple.WebKit.GPU", "GPU"},
                                      {"/usr/bin/arecord", "arecord"}, {"", ""}}));
    EXPECT_THAT(recent(rig), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(rig.settings_file())) << "nothing to remember saves nothing";

    // The filter works per id and not per event: "kept" is saved although its neighbours are
    // dropped.
    quelto::handle_mic_event(rig.env, started({{"com.apple.x", "X"}, {"kept", "Kept"}, {"/x", "X"}}));
    EXPECT_THAT(recent_in_file(rig), ElementsAre("kept"));
}

// Ignored ids match without regard to case, and being ignored goes before being a meeting
// application: Zoom is neither remembered nor made active.
TEST(RememberMicApps, IgnoredApplicationLeavesTheFileAlone) {
    DetectionRig rig;
    rig.settings([](auto& s) { s.ignored_apps = {"FOO", "US.ZOOM.XOS"}; });
    quelto::save_settings(*rig.state);
    const auto before = testkit::read_file(rig.settings_file());
    // An artificial old time makes a rewrite visible even if the content is the same, without
    // relying on how finely the file system keeps time.
    std::filesystem::last_write_time(rig.settings_file(), std::filesystem::file_time_type{});
    quelto::handle_mic_event(rig.env, started({{"foo", "Foo"}, zoom}));
    EXPECT_EQ(testkit::read_file(rig.settings_file()), before);
    EXPECT_EQ(std::filesystem::last_write_time(rig.settings_file()), std::filesystem::file_time_type{})
        << "the file was written again";
    EXPECT_FALSE(rig.detect->meeting_app_active());
    EXPECT_EQ(rig.detect->generation(), 0u);
}

// Before the setup step stored the settings path the users are remembered in memory only.
TEST(RememberMicApps, WithoutASettingsPathTheyStayInMemory) {
    // A bare state without the rig, so no settings path is set; remembering must then skip the
    // save and still update the list.
    quelto::AppState state;
    const std::string ids[] = {"foo"};
    quelto::remember_mic_apps(state, ids);
    EXPECT_THAT(state.settings_state.lock()->recent_mic_apps, ElementsAre("foo"));
}

// The generation counts events that change the set of active meeting applications, not
// applications, while decisions are made for each application that became active.
TEST(DetectRuntime, OneEventWithTwoMeetingAppsIsOneGenerationStepAndTwoDecisions) {
    DetectionRig rig;
    quelto::handle_mic_event(rig.env, started({zoom, {"foo", "Foo"}, teams}));
    EXPECT_EQ(rig.detect->generation(), 1u);
    EXPECT_TRUE(rig.detect->meeting_app_active());
    // Only the application that is no meeting application is remembered; Zoom and Teams are left
    // out.
    EXPECT_THAT(recent(rig), ElementsAre("foo"));
    ASSERT_TRUE(rig.clock.wait_for_sleepers(2, real_deadline));

    // Already active: no second decision, no generation step.
    quelto::handle_mic_event(rig.env, started({zoom}));
    EXPECT_EQ(rig.detect->generation(), 1u);

    // Both waits began at the same hand-clock time and share a deadline, so one step releases
    // them. A third decision would show as an additional card below.
    rig.clock.advance_to_next_deadline();
    rig.env.threads->join_all();
    // The two decisions run on separate threads, so their cards can come in either order.
    EXPECT_THAT(rig.outcomes.items(), UnorderedElementsAre("card:us.zoom.xos|Zoom|-|-|no",
                                                           "card:com.microsoft.teams2|Microsoft Teams|-|-|no"));
}

// Each stop of an active application steps the generation, but only the one that leaves none
// active starts an end check.
TEST(DetectRuntime, StopsStartOneEndCheckOnlyWhenTheLastMeetingAppLeaves) {
    DetectionRig rig;
    rig.settings([](auto& s) {
        s.lang = "en";
        s.detect_meetings = false; // decisions end at once after their wait
    });
    rig.start_recording();
    quelto::handle_mic_event(rig.env, stopped({zoom}));
    EXPECT_EQ(rig.detect->generation(), 0u) << "stopping an application that is not active changes nothing";

    quelto::handle_mic_event(rig.env, started({zoom, teams}));
    quelto::handle_mic_event(rig.env, stopped({zoom}));
    // Start gives 1 and Zoom's stop 2. Teams is still active, so no end check starts yet.
    EXPECT_EQ(rig.detect->generation(), 2u);
    // An unknown application in the same event does no harm: the step to 3 comes from Teams.
    quelto::handle_mic_event(rig.env, stopped({teams, {"foo", "Foo"}}));
    EXPECT_EQ(rig.detect->generation(), 3u);
    EXPECT_FALSE(rig.detect->meeting_app_active());

    // Two decisions (3 s) and one end check (10 s) wait; the check raises the card.
    ASSERT_TRUE(rig.clock.wait_for_sleepers(3, real_deadline));
    // One step of 10 s passes the decisions' 3 s deadlines as well as that of the end check.
    rig.clock.advance(quelto::end_check_delay);
    rig.env.threads->join_all();
    EXPECT_THAT(rig.outcomes.items(), ElementsAre("end:en|60"));
}

// By the same counting the first check holds generation 2 and the second 4. When both wake the
// state is at 4, so the first one finds its value out of date.
TEST(DetectRuntime, NewMeetingAppDuringAPendingEndCheckKeepsItsCardAway) {
    DetectionRig rig;
    rig.settings([](auto& s) { s.detect_meetings = false; });
    rig.start_recording();
    quelto::handle_mic_event(rig.env, started({zoom}));
    quelto::handle_mic_event(rig.env, stopped({zoom}));
    // Sets up a quiet period that would silence the second check too if Teams' start did not end
    // it.
    rig.detect->hold_end_check(rig.clock.now());
    quelto::handle_mic_event(rig.env, started({teams})); // also ends the quiet period
    quelto::handle_mic_event(rig.env, stopped({teams}));
    // Four threads wait: zoom's decision, the first check, teams' decision, the second check.
    ASSERT_TRUE(rig.clock.wait_for_sleepers(4, real_deadline));
    rig.clock.advance(quelto::end_check_delay);
    rig.env.threads->join_all();
    EXPECT_THAT(rig.outcomes.items(), ElementsAre("end:en|60")) << "only the second check raises its card";
}

// The whole path on the runtime's own thread: the source's event becomes active state, then a
// waiting decision, then a card.
TEST(DetectRuntime, RunsOnItsThreadUntilTheSourceEnds) {
    DetectionRig rig;
    FakeSource source;
    auto detection = quelto::start_meeting_detection(rig.env, source.start());
    ASSERT_TRUE(source.wait_started());
    EXPECT_TRUE(has_task(quelto::detect_thread_name));
    source.send(started({zoom}));
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, real_deadline));
    EXPECT_TRUE(rig.detect->meeting_app_active());
    rig.clock.advance_to_next_deadline();
    // The card is raised on the decision's thread, so the test waits for it in real time instead
    // of reading the list at once.
    ASSERT_TRUE(rig.outcomes.wait_for_any());
    EXPECT_THAT(rig.outcomes.items(), ElementsAre("card:us.zoom.xos|Zoom|-|-|no"));

    // The detector's thread ended: the channel closes and so does the detection thread.
    source.close();
    EXPECT_TRUE(wait_until([] { return !has_task(quelto::detect_thread_name); }));
    EXPECT_TRUE(rig.detect->meeting_app_active()) << "the state stays as it was left";
    // Stopping after the thread has already ended by itself must return normally.
    detection->stop();
}

// Releasing the detection has to stop the source, wake the waiting decision and join the threads
// before it returns.
TEST(DetectRuntime, StopAtExitEndsEverythingWithoutOutcome) {
    DetectionRig rig;
    FakeSource source;
    auto detection = quelto::start_meeting_detection(rig.env, source.start());
    ASSERT_TRUE(source.wait_started());
    source.send(started({zoom}));
    // Makes sure that a decision is really pending when the release comes.
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, real_deadline));
    detection.reset(); // as the program's exit releases it
    EXPECT_TRUE(source.stopped);
    // Checked without polling, because the thread must already be gone when reset() returns.
    EXPECT_FALSE(has_task(quelto::detect_thread_name));
    EXPECT_EQ(rig.clock.sleepers(), 0u) << "the waiting decision was woken and joined";
    EXPECT_THAT(rig.outcomes.items(), IsEmpty());
    EXPECT_FALSE(rig.inspected);
}

// The source drops the callback without keeping it, which closes the channel, so the thread ends
// although no event came.
TEST(DetectRuntime, SourceThatNeverStartsEndsTheThread) {
    DetectionRig rig;
    // A detector whose thread cannot start releases the consumer at once.
    auto detection = quelto::start_meeting_detection(
        rig.env, [](detect_mic::MicDetector::Callback) -> std::function<void()> { return [] {}; });
    EXPECT_TRUE(wait_until([] { return !has_task(quelto::detect_thread_name); }));
    EXPECT_FALSE(rig.detect->meeting_app_active());
}

} // namespace
