// The probe inside the real capture: noise played into the rig's speaker sink reaches the test
// microphone through PulseAudio's module-loopback (speaker monitor -> microphone feed sink).
// Both lanes come from the program's own back ends, so the probe sees exactly the time base
// the recording has, and it has to lock on that path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "capture_stream.h"
#include "dtln_echo_hooks.h"
#include "log.h"
#include "mic_start.h"
#include "rig.h"
#include "sync_probe.h"
#include "system_audio_start.h"
#include "pactl.h"

namespace {

using namespace std::chrono_literals;

TEST(PulseLoopback, CaptureProbeLocksOnTheSpeakerToMicrophonePath) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir dir;
    const auto noise = dir / "noise.wav";
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", noise.string(), "synth", "90",
                            "pinknoise", "vol", "0.5"})
                  .status,
              0);
    audio_testing::LoadedModule loopback({"module-loopback", "source=spk.monitor", "sink=micsink", "latency_msec=60"});
    ASSERT_TRUE(loopback.loaded());

    qlog::Capture logs;
    auto player = testkit::Child::spawn({"paplay", "-d", "spk", noise.string()});
    audio_actual::CaptureConfig config;
    {
        auto handles = audio_actual::start_capture(
            config, std::nullopt, true,
            audio_actual::CaptureBackends{audio_actual::mic_lane_factory(config),
                                          audio_actual::speaker_lane_factory(config),
                                          audio_sync::make_dtln_echo_hooks()});
        // Keep taking frames so the capture runs; the probe logs its lock on the way.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && !logs.has(audio_sync::event_alignment_changed))
            handles.stream->next_until(qrt::steady().now() + 200ms);
    }
    player->kill(SIGTERM);
    player->wait(30s);

    auto changed = logs.first(audio_sync::event_alignment_changed);
    ASSERT_TRUE(changed) << "the probe never locked";
    EXPECT_EQ(changed->field("state"), "Locked");
    std::printf("[ METRICS  ] capture alignment %s, stable lag %s samples\n",
                changed->field("alignment").value_or("?").c_str(),
                changed->field("stable_lag_samples").value_or("?").c_str());
}

} // namespace
