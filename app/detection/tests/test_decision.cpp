// The decision on a microphone start and the delayed meeting-end check, each on a thread of
// its own as the runtime starts them, with the clock moved by hand.
#include <gmock/gmock.h>

#include "core/names.h"
#include "detection_fixture.h"
#include "log/log.h"

namespace {

using namespace detection_test;
using detect::MeetingAppKind;
using detect::MeetingPlatform;
using quelto::CurrentMeeting;
using testing::ElementsAre;
using testing::IsEmpty;

// Slack's name yields no platform key, unlike Zoom and Teams, so the agenda table uses it for
// matching without regard to platform.
const InstalledApp slack{"com.tinyspeck.slackmacgap", "Slack"};

// A value of detect_delay_secs and the wait the decision should make for it.
struct DelayCase {
    std::uint32_t setting;
    std::chrono::seconds wait;
};

// The setting is clamped to 1..120 seconds: 0 is raised to 1 s, 500 is cut to 120 s, while 3 and
// 120 pass unchanged.
TEST(DecisionDelay, WaitsTheSettingWithinOneAndOneHundredTwentySeconds) {
    for (auto c : {DelayCase{0, 1s}, DelayCase{3, 3s}, DelayCase{120, 120s}, DelayCase{500, 120s}}) {
        // A new rig per case, because the outcome list accumulates and the cards of earlier cases
        // would show up in the match below.
        DetectionRig rig;
        rig.settings([&](auto& s) { s.detect_delay_secs = c.setting; });
        // The decision looks again after its wait whether the application is still active, so
        // without this step there would be no card.
        rig.activate(zoom);
        // The wait is measured on the hand-moved clock, so the 120 s cases cost no real time.
        auto waited = rig.run_through_wait([&] { quelto::decide_on_mic_start(rig.env, zoom.id, "Zoom"); });
        EXPECT_EQ(waited, c.wait) << "setting " << c.setting;
        EXPECT_THAT(rig.outcomes.items(), ElementsAre("card:us.zoom.xos|Zoom|-|-|no")) << "setting " << c.setting;
    }
}

// The application is active when the decision starts and gone when its wait ends; the check after
// the wait has to come before the window inspection.
TEST(Decision, ApplicationThatStoppedDuringTheWaitGetsNothing) {
    DetectionRig during;
    during.activate(zoom);
    // The decision blocks in its wait, so it needs a thread of its own while the test changes the
    // state under it.
    std::jthread decision([&] { quelto::decide_on_mic_start(during.env, zoom.id, "Zoom"); });
    // Only once the decision sleeps may the application stop; an earlier stop would not test a
    // change during the wait. real_deadline limits this in real time, since the hand clock stands
    // still.
    ASSERT_TRUE(during.clock.wait_for_sleepers(1, real_deadline));
    const InstalledApp apps[] = {zoom};
    during.detect->on_mic_stopped(apps);
    during.clock.advance_to_next_deadline();
    // Joining first means that the decision has written whatever it was going to write before the
    // outcomes are read.
    decision.join();
    EXPECT_THAT(during.outcomes.items(), IsEmpty());
    EXPECT_FALSE(during.inspected);
}

// The snooze is kept per application id and counted from the time passed in. The single card at
// the end also shows that the first decision added nothing, since the outcomes accumulate.
TEST(Decision, SnoozedApplicationGetsNothingUntilTheSnoozeEnds) {
    DetectionRig rig;
    rig.detect->snooze_meeting_app(zoom.id, rig.clock.now());
    EXPECT_THAT(rig.decide(zoom), IsEmpty());
    // Time the first decision spent waiting comes on top of this step, so the test shows that the
    // snooze ends but does not pin its exact last moment.
    rig.clock.advance(detect::snooze_duration);
    EXPECT_THAT(rig.decide(zoom), ElementsAre("card:us.zoom.xos|Zoom|-|-|no"));
}

// In both situations no outcome is possible, so the decision ends before it reads the windows. One
// setting alone is enough to go on, as the agenda table shows with auto notes or cards only.
TEST(Decision, NothingAndNoInspectionWhileRecordingOrWithBothSettingsOff) {
    DetectionRig recording;
    recording.start_recording();
    EXPECT_THAT(recording.decide(zoom), IsEmpty());
    EXPECT_FALSE(recording.inspected);

    DetectionRig off;
    off.settings([](auto& s) {
        s.detect_meetings = false;
        s.auto_notes = false;
    });
    EXPECT_THAT(off.decide(zoom), IsEmpty());
    EXPECT_FALSE(off.inspected);
}

// One inspection result and what the decision makes of it: rows is what the inspection returns, an
// empty outcome means no card, and probed tells whether the accessibility access was looked up.
struct WindowCase {
    const char* what;
    InstalledApp app;
    std::vector<detect::MeetingWindow> rows;
    bool access_granted;
    std::vector<std::string> outcome;
    bool probed;
};

// An outcome string reads card, application id, shown name, title, link and whether the card asks
// for access; a dash stands for a missing title or link.
TEST(Decision, WindowsGiveTheCardsNameTitleAndAccessRequest) {
    // A browser gets a card when it could not be read or when a browser row has a meeting;
    // readable without one, or with a meeting only in a native row, it gets none. A native
    // application gets its card either way, and its windows only add a title. The title loses the
    // parts around it: "Meet - Weekly sync - Google Chrome" becomes "Weekly sync", and the
    // platform replaces the browser's name. Access is asked for only on a browser's card, and only
    // when it is not granted yet.
    const WindowCase cases[] = {
        {"browser, bus not available, access granted", chrome,
         {row(false, false, MeetingAppKind::browser)}, true, {"card:com.google.Chrome|Google Chrome|-|-|no"}, true},
        {"browser, no rows, access not granted", chrome, {}, false,
         {"card:com.google.Chrome|Google Chrome|-|-|ask"}, true},
        {"browser readable without a meeting", chrome,
         {row(true, false, MeetingAppKind::browser, "Inbox - Google Chrome")}, false, {}, false},
        {"browser, meeting only in a native row", chrome,
         {row(true, true, MeetingAppKind::native, "Zoom Meeting")}, false, {}, false},
        {"browser showing Google Meet", chrome,
         {row(true, false, MeetingAppKind::browser, "Inbox"),
          row(true, true, MeetingAppKind::browser, "Meet - Weekly sync - Google Chrome", MeetingPlatform::GoogleMeet)},
         false, {"card:com.google.Chrome|Google Meet|Weekly sync|-|ask"}, true},
        {"native without a meeting window", zoom, {row(true, false, MeetingAppKind::native)}, false,
         {"card:us.zoom.xos|Zoom|-|-|no"}, false},
        {"native with its meeting window", zoom,
         {row(true, true, MeetingAppKind::browser, "Meet - Other - Google Chrome", MeetingPlatform::GoogleMeet),
          row(true, true, MeetingAppKind::native, "Design review - Google Chrome", MeetingPlatform::Zoom)},
         false, {"card:us.zoom.xos|Zoom|Design review|-|no"}, false},
    };
    for (const auto& c : cases) {
        DetectionRig rig;
        rig.rows = c.rows;
        rig.access_granted = c.access_granted;
        // The whole list is compared, so a case with an empty outcome also fails on an unexpected
        // card.
        EXPECT_EQ(rig.decide(c.app), c.outcome) << c.what;
        // The inspection runs in each case here, even where it leads to no card; only the access
        // probe depends on what it found.
        EXPECT_TRUE(rig.inspected) << c.what;
        EXPECT_EQ(rig.probed.load(), c.probed) << c.what << ": the probe runs only on a browser's way to the card";
    }
}

// A browser the inspection could not find on the bus still gets its card; the log line says
// what the user can do about it.
TEST(Decision, BrowserOffTheBusIsLoggedWithTheRestartHint) {
    // The capture has to exist before the decision runs, or the log line would be missed.
    qlog::Capture captured;
    DetectionRig rig;
    auto off_bus = row(false, false, MeetingAppKind::browser);
    // The note gives the reason the browser was not found; the decision passes it on in the log
    // line's notes field.
    off_bus.notes = {std::string(detect::notes::app_not_matched)};
    rig.rows = {off_bus};
    EXPECT_THAT(rig.decide(chrome), ElementsAre("card:com.google.Chrome|Google Chrome|-|-|no"));
    auto line = captured.first(quelto::msg_browser_not_on_bus);
    // Stops the test when the line is missing, because the checks below dereference it.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("app"), "com.google.Chrome");
    EXPECT_EQ(line->field("notes"), detect::notes::app_not_matched);
    EXPECT_EQ(line->field("hint"), quelto::hint_restart_browser);

    // A capture of its own, so the line logged for the first rig cannot be taken for one from this
    // decision.
    qlog::Capture readable_log;
    DetectionRig readable;
    readable.rows = {row(true, false, MeetingAppKind::browser, "Inbox - Google Chrome")};
    readable.decide(chrome);
    // A browser that was read and shows no meeting is an ordinary result, so the restart hint
    // would be misleading there.
    EXPECT_FALSE(readable_log.has(quelto::msg_browser_not_on_bus));
}

// For a browser the window decides, not the agenda: the running google_meet event fits in time and
// platform, yet the card keeps the window's title "Weekly sync" and the link field stays empty
// although the event has a link.
TEST(Decision, AgendaEventOfAGoogleMeetWindowDoesNotChangeTheBrowsersCard) {
    DetectionRig rig;
    rig.rows = {row(true, true, MeetingAppKind::browser, "Meet - Weekly sync - Google Chrome", MeetingPlatform::GoogleMeet)};
    rig.agenda->events = {rig.event("Planning", -5min, 1h, "google_meet", "https://meet.google.com/abc-defg-hij")};
    EXPECT_THAT(rig.decide(chrome), ElementsAre("card:com.google.Chrome|Google Meet|Weekly sync|-|no"));
}

// An agenda, the two settings and the expected outcome. The order of events matters, because the
// first one of the application's platform wins.
struct AgendaCase {
    const char* what;
    InstalledApp app;
    std::vector<qagenda::Event> events;
    bool auto_notes;
    bool detect_meetings;
    std::vector<std::string> outcome;
};

// With a match, auto notes come before the card: when both settings are on, the result is a note
// and no card. A match that the bot attends gives neither. Without a match, auto notes have
// nothing to start, and a card without title or link is raised only if cards are on.
TEST(Decision, AgendaMatchStartsNotesOrRaisesTheCardWithTheMeeting) {
    DetectionRig base; // only its clock's date and event builder
    // The events are dated by base but used in other rigs, so the cases at an exact edge hold only
    // if each rig starts at the same wall time and that time stands still during the wait.
    auto ev = [&](auto... args) { return base.event(args...); };
    const std::string zoom_link = "https://us02web.zoom.us/j/1234567890?pwd=Ab.1&uname=x";
    // The link expected on the card: the event's link with the meeting number and the pwd
    // parameter kept and "&uname=x" dropped.
    const std::string bot_link = "https://us02web.zoom.us/j/1234567890?pwd=Ab.1";
    // An event is a candidate from 10 minutes before its start up to and including its end: 10 min
    // ahead matches and 11 min does not; -60min with 1h ends now and matches, -3601s with 1h ended
    // one second ago and does not. An application with a platform key takes the first candidate of
    // that platform, so Teams gets "Sync" and not "Sync 2". Without a key a candidate of whatever
    // platform is taken, but only if it is the sole one; with two the choice would be a guess.
    const AgendaCase cases[] = {
        {"zoom meeting began 5 min ago, auto notes", zoom, {ev("Weekly", -5min, 1h, "zoom", zoom_link)}, true, true,
         {"note:Weekly"}},
        {"auto notes alone", zoom, {ev("Weekly", -5min, 1h, "zoom", zoom_link)}, true, false, {"note:Weekly"}},
        {"zoom meeting, card with its bot link", zoom, {ev("Weekly", -5min, 1h, "zoom", zoom_link)}, false, true,
         {"card:us.zoom.xos|Zoom|Weekly|" + bot_link + "|no"}},
        {"no link", zoom, {ev("Weekly", -5min, 1h, "zoom")}, false, true, {"card:us.zoom.xos|Zoom|Weekly|-|no"}},
        {"starts in 9 minutes", zoom, {ev("Soon", 9min, 1h, "zoom")}, false, true,
         {"card:us.zoom.xos|Zoom|Soon|-|no"}},
        {"starts in exactly 10 minutes", zoom, {ev("Soon", 10min, 1h, "zoom")}, false, true,
         {"card:us.zoom.xos|Zoom|Soon|-|no"}},
        {"starts in 11 minutes", zoom, {ev("Later", 11min, 1h, "zoom")}, false, true, {"card:us.zoom.xos|Zoom|-|-|no"}},
        {"ended a second ago", zoom, {ev("Past", -3601s, 1h, "zoom")}, false, true, {"card:us.zoom.xos|Zoom|-|-|no"}},
        {"ends now", zoom, {ev("Ending", -60min, 1h, "zoom")}, false, true, {"card:us.zoom.xos|Zoom|Ending|-|no"}},
        {"key picks the first event of its platform", teams,
         {ev("Other", -1min, 1h, "zoom"), ev("Sync", -1min, 1h, "teams"), ev("Sync 2", -1min, 1h, "teams")}, false,
         true, {"card:com.microsoft.teams2|Microsoft Teams|Sync|-|no"}},
        {"key without an event of its platform", zoom, {ev("Other", -1min, 1h, "teams")}, false, true,
         {"card:us.zoom.xos|Zoom|-|-|no"}},
        {"no key, one candidate of any platform", slack, {ev("Huddle", -1min, 1h, "zoom")}, false, true,
         {"card:com.tinyspeck.slackmacgap|Slack|Huddle|-|no"}},
        {"no key, one candidate and auto notes", slack, {ev("Huddle", -1min, 1h)}, true, false, {"note:Huddle"}},
        {"no key, two candidates", slack, {ev("A", -1min, 1h, "zoom"), ev("B", -1min, 1h)}, false, true,
         {"card:com.tinyspeck.slackmacgap|Slack|-|-|no"}},
        {"bot goes to the meeting", zoom, {ev("Bot", -5min, 1h, "zoom", zoom_link, true)}, true, true, {}},
        {"bot, cards only", zoom, {ev("Bot", -5min, 1h, "zoom", zoom_link, true)}, false, true, {}},
        {"no match, auto notes alone", zoom, {}, true, false, {}},
        {"browser: a match is discarded", chrome, {ev("Weekly", -5min, 1h, "zoom", zoom_link, true)}, true, true,
         {"card:com.google.Chrome|Google Chrome|-|-|no"}},
        {"browser: auto notes alone starts nothing", chrome, {ev("Weekly", -5min, 1h, "zoom")}, true, false, {}},
    };
    for (const auto& c : cases) {
        // Notes and cards of one case must not leak into the next, as the outcomes accumulate.
        DetectionRig rig;
        rig.agenda->events = c.events;
        rig.settings([&](auto& s) {
            s.auto_notes = c.auto_notes;
            s.detect_meetings = c.detect_meetings;
        });
        EXPECT_EQ(rig.decide(c.app), c.outcome) << c.what;
        // A decision only reads the agenda's events; the joined meeting is the part that it uses
        // up.
        EXPECT_EQ(rig.agenda->events, c.events) << c.what << ": the agenda's events stay";
    }
}

// A joined meeting wins over the agenda and does not depend on the application or on auto notes: a
// teams event starts notes for Zoom here although auto_notes is off.
TEST(Decision, JoinedMeetingStartsNotesOnceWhileValid) {
    DetectionRig rig;
    rig.settings([](auto& s) { s.auto_notes = false; });
    rig.agenda->events = {rig.event("Agenda meeting", -5min, 1h, "zoom")};
    rig.join_meeting(rig.event("Joined", 0s, 1h, "teams"));
    EXPECT_THAT(rig.decide(zoom), ElementsAre("note:Joined"));
    // The decision takes the joined meeting out of the agenda state, or each later microphone
    // start would begin its notes again.
    EXPECT_FALSE(rig.agenda->joined);
    // Used once: the next decision matches the agenda instead.
    EXPECT_THAT(rig.decide(zoom), ElementsAre("note:Joined", "card:us.zoom.xos|Zoom|Agenda meeting|-|no"));
}

// Both parts check that the joined meeting is taken out even when it starts nothing; they differ
// in what follows. A meeting with the bot ends the decision, an expired one lets it go on as if
// nobody had joined.
TEST(Decision, JoinedMeetingWithTheBotOrExpiredIsConsumedWithoutNotes) {
    DetectionRig bot;
    bot.join_meeting(bot.event("Bot meeting", 0s, 1h, "zoom", "", true));
    // Chrome with no windows read and an empty agenda would get its plain card, so the empty
    // result comes from the joined meeting. Unlike an agenda match, it counts for browsers too.
    EXPECT_THAT(bot.decide(chrome), IsEmpty());
    EXPECT_FALSE(bot.agenda->joined);

    DetectionRig expired;
    // The validity is judged after the wait and not when the microphone starts: 1 s is over by the
    // time the 3 s have passed.
    expired.join_meeting(expired.event("Old", 0s, 1h), 1s); // runs out during the 3-second wait
    EXPECT_THAT(expired.decide(zoom), ElementsAre("card:us.zoom.xos|Zoom|-|-|no"));
    EXPECT_FALSE(expired.agenda->joined);
}

// Calls the lookup directly, without wait or windows. It changes the agenda state: the same call
// gives the joined meeting first and the agenda event second.
TEST(CurrentMeeting, JoinedBeforeAgendaAndTakenOutEitherWay) {
    DetectionRig rig;
    rig.agenda->events = {rig.event("Agenda", -1min, 1h, "zoom")};
    rig.join_meeting(rig.event("Joined", 0s, 1h));
    // Two times go in: the hand clock's, against which a joined meeting expires, and the wall
    // time, against which the agenda's events are matched.
    auto first = quelto::current_meeting_for_app(*rig.agenda, "Zoom", rig.clock.now(), rig.wall_now);
    EXPECT_EQ(first.kind, CurrentMeeting::Kind::joined);
    EXPECT_EQ(first.event->name, "Joined");
    auto second = quelto::current_meeting_for_app(*rig.agenda, "Zoom", rig.clock.now(), rig.wall_now);
    EXPECT_EQ(second.kind, CurrentMeeting::Kind::agenda);
    EXPECT_EQ(second.event->name, "Agenda");
    // The event began at -1 min and lasts 1 h, so it ended at +59 min and is no candidate at +2 h.
    // Without the shift, a name that has no platform key would be given this lone event.
    EXPECT_EQ(quelto::current_meeting_for_app(*rig.agenda, "Webex", rig.clock.now(), rig.wall_now + 2h).kind,
              CurrentMeeting::Kind::none);
}

// The key is found by looking for a platform's word inside the lower-cased name, so capitals and
// additional words do not matter.
TEST(PlatformKey, FromTheLowerCasedDisplayName) {
    EXPECT_EQ(quelto::platform_key("Zoom"), "zoom");
    EXPECT_EQ(quelto::platform_key("Microsoft TEAMS"), "teams");
    EXPECT_EQ(quelto::platform_key("Google Meet"), "google_meet");
    // "meet" inside "meeting" is enough, so this name shares the key of Google Meet.
    EXPECT_EQ(quelto::platform_key("Tencent Meeting"), "google_meet");
    // Both words occur; zoom is tried before teams, so the order of the checks decides.
    EXPECT_EQ(quelto::platform_key("ZOOM TEAMS"), "zoom");
    // No key is a valid answer and not an error: the agenda then counts only if it has a single
    // candidate.
    EXPECT_EQ(quelto::platform_key("Slack"), std::nullopt);
    EXPECT_EQ(quelto::platform_key(""), std::nullopt);
}

// A browser row read before the page was filled in (Firefox fills its tree only once a reader
// asks) or cut short is read again every second for up to five seconds before the decision.
TEST(Decision, UnfinishedBrowserRowsAreReadAgainForFiveSeconds) {
    const InstalledApp firefox{"org.mozilla.firefox", "Firefox"};
    // Builds a row that is on the bus but has no meeting yet. The title already looks like a Meet
    // window, which must not be enough for a card while the row is not marked as a meeting.
    auto unfinished = [](std::string note) {
        auto r = row(true, false, MeetingAppKind::browser, "Meet - abc-defg-hij \u2014 Mozilla Firefox");
        // The first note marks the reading as unfinished and is the one that differs between the
        // two causes; browser_none stands beside it in both.
        r.notes = {std::move(note), std::string(detect::notes::browser_none)};
        return r;
    };
    const auto meet = row(true, true, MeetingAppKind::browser, "Meet - Standup \u2014 Mozilla Firefox",
                          MeetingPlatform::GoogleMeet);
    const auto plain = row(true, false, MeetingAppKind::browser, "News \u2014 Mozilla Firefox");
    const auto not_filled = unfinished(std::string(detect::notes::browser_unfinished));
    const auto cut = unfinished(detect::notes::snapshot_incomplete());
    struct Case {
        const char* what;
        InstalledApp app;
        std::vector<detect::MeetingWindow> readings; // one per inspection; the last repeats
        std::vector<std::string> outcome;
        int inspections;
    };
    // The first reading comes after the delay and up to five more follow one second apart, so a
    // page that stays empty is inspected 1 + 5 = 6 times and gets no card. A finished reading ends
    // the repeats at once, with or without a meeting: cut then plain makes 2, and two empty ones
    // before the meeting make 3.
    const Case cases[] = {
        {"filled in on the third reading", firefox, {not_filled, not_filled, meet},
         {"card:org.mozilla.firefox|Google Meet|Standup|-|no"}, 3},
        {"never filled in", firefox, {not_filled}, {}, 6},
        {"cut short once", firefox, {cut, plain}, {}, 2},
        {"finished without a meeting", firefox, {plain}, {}, 1},
        {"a meeting at once", firefox, {meet}, {"card:org.mozilla.firefox|Google Meet|Standup|-|no"}, 1},
    };
    for (const auto& c : cases) {
        DetectionRig rig;
        // Atomic, because the hook counts on another thread than the one that reads the result.
        std::atomic<int> inspections{0};
        rig.services->inspect_meetings_hook = [&] {
            // The old count serves as the index and is capped at the last reading: with a single
            // reading, calls 0 to 5 all get index 0.
            const auto n = static_cast<std::size_t>(inspections++);
            return std::vector<detect::MeetingWindow>{c.readings[std::min(n, c.readings.size() - 1)]};
        };
        rig.activate(c.app);
        // The number of waits differs from case to case, so the clock is moved on until this flag
        // is set. The short timeout in the loop lets it notice the end when nobody sleeps any
        // more.
        std::atomic<bool> done{false};
        std::jthread decision([&] {
            quelto::decide_on_mic_start(rig.env, c.app.id, c.app.name);
            done = true;
        });
        // Every wait (the delay, then each second between readings) ends when the test says.
        while (!done)
            if (rig.clock.wait_for_sleepers(1, 20ms)) rig.clock.advance_to_next_deadline();
        // The decision uses the rig, the counter and the case by reference, so it has to be over
        // before they are read or destroyed.
        decision.join();
        EXPECT_EQ(rig.outcomes.items(), c.outcome) << c.what;
        EXPECT_EQ(inspections.load(), c.inspections) << c.what;
    }
}

// A failing inspection costs one decision: it leaves a record on disk, no card, and a runtime that
// still handles the next event.
TEST(Decision, InspectionFailureEndsTheDecisionWithoutOutcome) {
    DetectionRig rig;
    // Sends the record into the rig's own directory, where it is read back below; set before the
    // decision that fails.
    testkit::ScopedEnv state_home({{"XDG_STATE_HOME", (rig.dir / "state").string()}});
    rig.services->inspect_meetings_hook = []() -> std::vector<detect::MeetingWindow> {
        throw std::runtime_error("linux AT-SPI worker stopped");
    };
    // Goes through the runtime's own threads, since an exception leaving a plain std::jthread
    // would end the whole test program.
    quelto::handle_mic_event(rig.env, started({zoom}));
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, real_deadline));
    rig.clock.advance_to_next_deadline();
    // The record and the outcomes are complete only after the failed thread has ended.
    rig.env.threads->join_all();
    EXPECT_THAT(rig.outcomes.items(), IsEmpty());
    auto record = testkit::read_file(rig.dir / "state" / quelto::log_dir_name / quelto::panic_file_name);
    EXPECT_THAT(record, testing::HasSubstr("linux AT-SPI worker stopped"));
    // The detection goes on: the next application gets its card.
    rig.services->inspect_meetings_hook = nullptr;
    // Another application is needed: Zoom still counts as active, and a further start of an active
    // application begins no decision.
    quelto::handle_mic_event(rig.env, started({teams}));
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, real_deadline));
    rig.clock.advance_to_next_deadline();
    rig.env.threads->join_all();
    EXPECT_THAT(rig.outcomes.items(), ElementsAre("card:com.microsoft.teams2|Microsoft Teams|-|-|no"));
}

// ---------------------------------------------------------------------------------------------
// The meeting-end check.

struct EndRig : DetectionRig {
    // The end card carries the interface language, so it is fixed here for the expected
    // "end:en|60".
    EndRig() { settings([](auto& s) { s.lang = "en"; }); }
    // The last application leaves: the generation the runtime hands to the check.
    std::uint64_t last_app_leaves() {
        activate(zoom);
        const InstalledApp apps[] = {zoom};
        // value() throws when the stop yields no generation, so a wrong setup shows up here and
        // not as a missing card later.
        return detect->on_mic_stopped(apps).value();
    }
    // Runs the check to its end and returns how long it waited on the hand clock.
    qrt::Duration check(std::uint64_t expected) {
        return run_through_wait([&] { quelto::check_meeting_end(env, expected); });
    }
};

TEST(EndCheck, RaisesTheEndCardTenSecondsLaterWhileRecording) {
    EndRig rig;
    rig.start_recording();
    auto expected = rig.last_app_leaves();
    EXPECT_EQ(rig.check(expected), quelto::end_check_delay);
    EXPECT_THAT(rig.outcomes.items(), ElementsAre("end:en|60"));
}

// Three reasons for silence, each in a rig of its own. In the last two, a second check then raises
// the card, which shows that only the tested condition held it back.
TEST(EndCheck, NoCardWithoutRecordingOrAfterAChangeOrDuringTheQuietPeriod) {
    EndRig no_recording;
    no_recording.check(no_recording.last_app_leaves());
    EXPECT_THAT(no_recording.outcomes.items(), IsEmpty());

    // The application came back and left again during the wait.
    EndRig changed;
    changed.start_recording();
    auto expected = changed.last_app_leaves();
    std::jthread check([&] { quelto::check_meeting_end(changed.env, expected); });
    // The first check must already be waiting with its old generation before the application
    // returns.
    ASSERT_TRUE(changed.clock.wait_for_sleepers(1, real_deadline));
    // Coming back and leaving again moves the generation on, so the value held by the sleeping
    // check is out of date although nothing is active when it wakes.
    auto second = changed.last_app_leaves();
    changed.clock.advance_to_next_deadline();
    check.join();
    EXPECT_THAT(changed.outcomes.items(), IsEmpty());
    // The second check, whose generation still holds, raises the card.
    changed.check(second);
    EXPECT_THAT(changed.outcomes.items(), ElementsAre("end:en|60"));

    EndRig quiet;
    quiet.start_recording();
    auto left = quiet.last_app_leaves();
    // Starts the quiet period at the present time; the check looks only end_check_delay later,
    // which still lies inside it.
    quiet.detect->hold_end_check(quiet.clock.now()); // an earlier end card was kept
    quiet.check(left);
    EXPECT_THAT(quiet.outcomes.items(), IsEmpty());
    // The first check has moved the clock, so the period is started again to count from a known
    // moment.
    quiet.detect->hold_end_check(quiet.clock.now());
    // The check adds end_check_delay itself, so the two together reach exactly end_quiet_duration
    // after the hold. That moment already lies outside the quiet period.
    quiet.clock.advance(detect::end_quiet_duration - quelto::end_check_delay);
    quiet.check(left); // looks exactly when the quiet period ends
    EXPECT_THAT(quiet.outcomes.items(), ElementsAre("end:en|60"));
}

// Unlike the case above where the application left again, here one is still active when the check
// wakes, so the meeting may be going on.
TEST(EndCheck, AnApplicationActiveAgainKeepsTheCardAway) {
    EndRig rig;
    rig.start_recording();
    auto expected = rig.last_app_leaves();
    std::jthread check([&] { quelto::check_meeting_end(rig.env, expected); });
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, real_deadline));
    rig.activate(teams);
    rig.clock.advance_to_next_deadline();
    check.join();
    EXPECT_THAT(rig.outcomes.items(), IsEmpty());
}

// The clock is not moved at all, so the joins can return only because the cancellation wakes both
// waits.
TEST(DetectionStop, WaitingDecisionAndEndCheckEndWithoutOutcome) {
    EndRig rig;
    rig.start_recording();
    rig.activate(zoom);
    std::jthread decision([&] { quelto::decide_on_mic_start(rig.env, zoom.id, "Zoom"); });
    std::jthread check([&] { quelto::check_meeting_end(rig.env, rig.detect->generation()); });
    // Two sleepers, the decision and the end check; cancelling earlier could hit a thread that had
    // not begun to wait.
    ASSERT_TRUE(rig.clock.wait_for_sleepers(2, real_deadline));
    rig.env.stop.cancel();
    decision.join();
    check.join();
    EXPECT_THAT(rig.outcomes.items(), IsEmpty());
    EXPECT_FALSE(rig.inspected);
}

} // namespace
