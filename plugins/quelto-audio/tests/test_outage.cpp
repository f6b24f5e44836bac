// A recording through an audio-server outage: the test's own PulseAudio daemon (with the rig's
// test devices) is killed during the recording and started again after a while, or never. The
// recording keeps its time base: the page's frames and the report's seconds follow the wall
// clock from the first frame to the last, and the tray's flag is up while the lanes are down.
#include "log/log.h"
#include "audio_testing/private_pulse.h"
#include "quelto_audio/recording.h"
#include "quelto_audio/recording_strings.h"
#include "recording_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace recording_test;

struct Outage {
    const char* name;
    std::optional<std::chrono::seconds> back_after; // none: the server never returns
    int run;
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name << "_" << o.run; }

class RecordingOutage : public ::testing::TestWithParam<Outage> {};

double seconds_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The lanes named by the records of `message`: one lane failing twice is not both lanes.
std::set<std::string> lanes_in(const qlog::Capture& logs, std::string_view message) {
    std::set<std::string> lanes;
    for (const auto& record : logs.with_message(message))
        if (auto lane = record.field("channel")) lanes.insert(*lane);
    return lanes;
}

// Everything the recording logged, timed from the kill: what each lane tried and when.
std::string lane_story(const qlog::Capture& logs, std::chrono::system_clock::time_point killed_at) {
    std::string story = "\nthe recording's log (seconds from the kill):\n";
    for (const auto& record : logs.records()) {
        char when[32];
        std::snprintf(when, sizeof when, "%+8.3f ", seconds_between(killed_at, record.time));
        story += when + record.thread + " " + record.target + " " + record.message;
        for (const auto& [name, value] : record.fields) story += " " + name + "=" + value;
        story += "\n";
    }
    return story;
}

TEST_P(RecordingOutage, KeepsWallTimeAndShowsTheTrouble) {
    const Outage outage = GetParam();
    audio_testing::PrivatePulse server(audio_testing::rig_devices());
    if (!server.ready()) GTEST_SKIP() << "no private PulseAudio daemon: " << server.log();
    server.set_defaults("spk", "mic");
    audio_testing::ScopedPulseServer env(server.server());
    testkit::TempDir dir;
    qlog::Capture logs;

    auto sink = std::make_shared<CollectingSink>();
    auto started = quelto_audio::start_recording(context_for(dir / "quelto"), sink, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<quelto_audio::StartedRecording>(started)) << std::get<std::string>(started);
    auto recording = std::move(std::get<quelto_audio::StartedRecording>(started).recording);
    ASSERT_TRUE(sink->wait_for_frames(1, 20s));
    ASSERT_TRUE(sink->wait_for_frames(30, 20s)) << "about 3.6 s of frames before the outage";

    const auto killed_at = std::chrono::system_clock::now();
    server.kill();
    const auto both_failed = [&] { return lanes_in(logs, quelto_audio::msg_channel_failed).size() == 2; };
    std::optional<std::chrono::system_clock::time_point> back_at;
    if (outage.back_after) {
        ASSERT_TRUE(testkit::wait_until([&] { return std::chrono::system_clock::now() - killed_at >= *outage.back_after; },
                                        30s));
        ASSERT_TRUE(server.restart()) << server.log();
        back_at = std::chrono::system_clock::now();
    }
    ASSERT_TRUE(testkit::wait_until(both_failed, 30s))
        << "both lanes stall without a server" << lane_story(logs, killed_at);
    EXPECT_TRUE(testkit::wait_until([&] { return recording->mic_trouble(); }, 30s));

    double recovered = 0;
    if (back_at) {
        const auto both_reopened = [&] { return lanes_in(logs, quelto_audio::msg_channel_reopened).size() == 2; };
        ASSERT_TRUE(testkit::wait_until(both_reopened, 40s)) << server.log() << lane_story(logs, killed_at);
        recovered = seconds_between(*back_at, logs.with_message(quelto_audio::msg_channel_reopened).back().time);
        EXPECT_TRUE(testkit::wait_until([&] { return !recording->mic_trouble(); }, 30s));
        EXPECT_TRUE(logs.wait_for(quelto_audio::msg_trouble_cleared, 30s));
    }
    // The owed silence comes as a burst (when both lanes are down, or when one returns): wait
    // until the frames account for the time since the first one, so that the two more seconds
    // below are recorded after it and the stop never cuts the burst short.
    const auto caught_up = [&] {
        const auto times = sink->times();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - times.front()).count();
        return static_cast<double>(times.size()) * 0.12 >= elapsed - 1.0;
    };
    ASSERT_TRUE(testkit::wait_until(caught_up, 30s)) << "the outage is in the recording as silence";
    // Two more seconds of recording (17 frames of 120 ms), then the stop.
    ASSERT_TRUE(sink->wait_for_frames(sink->count() + 17, 30s));
    const auto report = quelto_audio::stop_recording(std::move(recording));

    const auto times = sink->times();
    const double wall = std::chrono::duration<double>(times.back() - times.front()).count() + 0.12;
    const auto failures = logs.with_message(quelto_audio::msg_channel_failed);
    const std::string back = back_at ? "lanes back " + std::to_string(recovered).substr(0, 4) + " s after the server"
                                     : "server never back";
    std::printf("outage %s run %d: frames %zu, seconds %.3f against %.3f of wall time (%+.3f); lanes down %.1f s "
                "after the kill; %s\n",
                outage.name, outage.run, times.size(), report.seconds, wall, report.seconds - wall,
                seconds_between(killed_at, failures[1].time), back.c_str());
    EXPECT_FALSE(report.error);
    // A dropped outage would be seconds short (the shortest is over 2 s); the frames' arrival
    // times at both ends may lag on a loaded machine.
    EXPECT_NEAR(report.seconds, wall, 1.0) << "the outage is in the recording as silence";
    const auto raised = logs.first(quelto_audio::msg_trouble_raised);
    ASSERT_TRUE(raised);
    EXPECT_GE(seconds_between(killed_at, raised->time), 0.0);
}

std::vector<Outage> outages() {
    std::vector<Outage> out;
    for (int run = 1; run <= 4; ++run) out.push_back({"back_after_2s", std::chrono::seconds(2), run});
    for (int run = 1; run <= 4; ++run) out.push_back({"back_after_8s", std::chrono::seconds(8), run});
    out.push_back({"never_back", std::nullopt, 1});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Server, RecordingOutage, ::testing::ValuesIn(outages()), [](const auto& info) {
    return std::string(info.param.name) + "_run" + std::to_string(info.param.run);
});

} // namespace
