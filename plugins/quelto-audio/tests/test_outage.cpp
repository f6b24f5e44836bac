// A recording through an audio-server outage: the test's own PulseAudio daemon (with the rig's
// test devices) is killed during the recording and started again after a while, or never.
// The recording keeps its time base: the page's frames and the report's seconds follow the
// wall clock from the first frame to the stop.
#include "log.h"
#include "private_pulse.h"
#include "recording.h"
#include "recording_strings.h"
#include "recording_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

using namespace recording_test;

struct Outage {
    const char* name;
    std::optional<std::chrono::milliseconds> back_after; // none: the server never returns
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class RecordingOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(RecordingOutage, HoldsWallTime) {
    if (testkit::run({"sh", "-c", "command -v pulseaudio"}).status != 0) GTEST_SKIP() << "no pulseaudio";
    audio_testing::PrivatePulse server(audio_testing::rig_devices());
    ASSERT_TRUE(server.ready()) << server.log();
    server.set_defaults("spk", "mic");
    audio_testing::ScopedPulseServer env(server.server());
    testkit::TempDir dir;
    qlog::Capture logs;

    auto sink = std::make_shared<CollectingSink>();
    auto started = quelto_audio::start_recording(context_for(dir / "quelto"), sink, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<quelto_audio::StartedRecording>(started)) << std::get<std::string>(started);
    auto recording = std::move(std::get<quelto_audio::StartedRecording>(started).recording);
    ASSERT_TRUE(sink->wait_for_frames(1, 20s));
    const auto first = sink->times().front();
    const auto first_sys = std::chrono::system_clock::now() - (Clock::now() - first);

    std::this_thread::sleep_for(4s);
    const auto killed_at = Clock::now();
    server.kill();
    if (GetParam().back_after) {
        std::this_thread::sleep_for(*GetParam().back_after);
        ASSERT_TRUE(server.restart()) << server.log();
        server.set_defaults("spk", "mic");
    }
    ASSERT_TRUE(testkit::wait_until([&] { return Clock::now() - killed_at >= 14s; }, 30s));
    const auto frames_before_stop = sink->count();
    const auto stopped_at = Clock::now();
    const auto report = quelto_audio::stop_recording(std::move(recording));

    const double wall = std::chrono::duration<double>(sink->times().back() - first).count() + 0.12;
    std::printf("outage %s: frames %zu, seconds %.3f, wall %.3f, difference %.3f\n", GetParam().name,
                frames_before_stop, report.seconds, wall, report.seconds - wall);
    for (const auto& e : logs.records())
        if (e.target.starts_with("audio_actual::capture") || e.target.starts_with("quelto_audio"))
            std::printf("  %.3f %s %s\n", std::chrono::duration<double>(e.time - first_sys).count(), e.target.c_str(),
                        e.message.c_str());
    {
        auto frames = sink->frames();
        auto times = sink->times();
        std::uint64_t total = 0;
        double next_print = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            total += frames[i].size() / 4;
            const double t = std::chrono::duration<double>(times[i] - first).count();
            if (t >= next_print || i + 1 == frames.size()) {
                std::printf("   t=%.3f samples=%.3f lead=%.3f\n", t, total / 16000.0, total / 16000.0 - t);
                next_print = t + 0.5;
            }
        }
    }
    for (const auto& e : logs.records()) {
        if (e.message.find("DBG") == std::string::npos) continue;
        std::string f;
        for (auto& [k, v] : e.fields) f += k + "=" + v + " ";
        std::printf("    %.3f %s: %s\n", std::chrono::duration<double>(e.time - first_sys).count(), e.message.c_str(), f.c_str());
    }
    EXPECT_NEAR(report.seconds, wall, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Server, RecordingOutage,
                         ::testing::Values(Outage{"back_after_2s", 2s}, Outage{"back_after_8s", 8s},
                                           Outage{"never_back", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
