// The probe inside the real capture: noise played into the rig's speaker sink reaches the test
// microphone through PulseAudio's module-loopback (speaker monitor -> microphone feed sink).
// Both lanes come from the program's own back ends, so the probe sees exactly the time base
// the recording has, and it has to lock on that path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "audio_actual/capture_stream.h"
#include "audio_sync/dtln_echo_hooks.h"
#include "log/log.h"
#include "audio_mic/mic_start.h"
#include "testing/rig.h"
#include "audio_sync/sync_probe.h"
#include "audio_speaker/system_audio_start.h"
#include "audio_testing/pactl.h"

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
    testkit::ScopedEnv probe_events(testkit::EnvChanges{{audio_sync::probe_events_env, std::string("1")}});
    auto player = testkit::Child::spawn({"paplay", "-d", "spk", noise.string()});
    audio_actual::CaptureConfig config;
    std::optional<qlog::Record> locked;
    {
        auto handles = audio_actual::start_capture(
            config, std::nullopt, true,
            audio_actual::CaptureBackends{audio_actual::mic_lane_factory(config),
                                          audio_actual::speaker_lane_factory(config),
                                          audio_sync::make_dtln_echo_hooks()});
        // Keep taking frames so the capture runs; the probe reports its lock on the way.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && !locked) {
            handles.stream->next_until(qrt::steady().now() + 200ms);
            for (const auto& window : logs.with_message(audio_sync::event_probe))
                if (window.field("state") == "Locked") locked = window;
        }
    }
    player->kill(SIGTERM);
    player->wait(30s);

    ASSERT_TRUE(locked) << "the probe never locked";
    // A lead outside the canceller's band is moved into it the moment the probe locks.
    const auto lag = std::stoll(locked->field("stable_lag_samples").value_or("0"));
    const auto changed = logs.first(audio_sync::event_alignment_changed);
    const bool in_band = lag >= audio_sync::lead_band_low && lag <= audio_sync::lead_band_high;
    EXPECT_EQ(bool(changed), !in_band) << "stable lag " << lag;
    if (changed) {
        EXPECT_EQ(changed->field("state"), "Locked");
    }
    std::printf("[ METRICS  ] capture stable lag %lld samples, alignment %s\n", static_cast<long long>(lag),
                changed ? changed->field("alignment").value_or("?").c_str() : "None");
}

} // namespace
