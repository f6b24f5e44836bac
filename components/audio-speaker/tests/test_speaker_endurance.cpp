// End-to-end measurement, not part of the regular run (disabled; run it with
// --gtest_also_run_disabled_tests): a capture with the real microphone and system-audio lanes
// for QUELTO_ENDURANCE_SECONDS (default 600) with a gated 440 Hz tone on the microphone and a
// gated 1 kHz tone on the speaker sink. QUELTO_ENDURANCE_STACK=pipewire runs it on a private
// PipeWire stack (the speaker on the PipeWire stream), anything else on the rig's PulseAudio
// (the speaker on the monitor). It reports the lanes' onset offset and its drift, levels,
// dropped samples and the joiner's overflow and filler counts.
#include "audio_actual/capture_stream.h"
#include "log/log.h"
#include "audio_mic/mic_start.h"
#include "speaker_test_support.h"
#include "audio_speaker/system_audio_start.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 16000;
constexpr std::size_t kBlock = 160; // 10 ms

// Sample positions where the tone comes on: found in 10 ms blocks, then refined to the first
// sample above half the tone's amplitude.
std::vector<double> onsets(const std::vector<float>& x, double freq) {
    std::vector<double> power;
    for (std::size_t i = 0; i + kBlock <= x.size(); i += kBlock)
        power.push_back(mic_test::power_at(std::vector<float>(x.begin() + long(i), x.begin() + long(i + kBlock)), freq, kRate));
    double peak = 0;
    for (double p : power) peak = std::max(peak, p);
    std::vector<double> out;
    bool on = false;
    for (std::size_t b = 0; b < power.size(); ++b) {
        const bool now_on = power[b] > peak * 0.1;
        if (now_on && !on) {
            // The first sample above half the tone's amplitude (0.5) near the block.
            const std::size_t from = b > 0 ? (b - 1) * kBlock : 0;
            const std::size_t to = std::min(x.size(), (b + 2) * kBlock);
            std::size_t at = b * kBlock;
            for (std::size_t i = from; i < to; ++i)
                if (std::abs(x[i]) > 0.25f) {
                    at = i;
                    break;
                }
            out.push_back(double(at));
        }
        on = now_on;
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(SpeakerEndurance, DISABLED_MicAndSpeakerLanesOverTenMinutes) {
    const int seconds = env_text("QUELTO_ENDURANCE_SECONDS") ? std::stoi(*env_text("QUELTO_ENDURANCE_SECONDS")) : 600;
    const bool pipewire = env_text("QUELTO_ENDURANCE_STACK") == "pipewire";
    QUELTO_REQUIRE_PULSE();

    testkit::TempDir no_pipewire;
    std::optional<audio_testing::PrivatePipeWire> stack;
    std::optional<testkit::ScopedEnv> env;
    std::vector<std::unique_ptr<audio_testing::LoadedModule>> modules;
    std::string server;
    if (pipewire) {
        stack.emplace();
        if (auto why = stack->missing()) GTEST_SKIP() << *why;
        env.emplace(stack->client_env());
        server = stack->server();
        modules.push_back(std::make_unique<audio_testing::LoadedModule>(
            audio_testing::null_sink("spk", "device.description=TestSpeaker"), server));
        // A mono feed: the server's own up- and downmix would change the microphone's level.
        auto micsink = audio_testing::null_sink("micsink", "device.description=MicFeed");
        micsink.push_back("channels=1");
        modules.push_back(std::make_unique<audio_testing::LoadedModule>(micsink, server));
        auto mic_source = audio_testing::remap_source("mic", "micsink.monitor", "device.description=TestMic");
        mic_source.push_back("channels=1");
        modules.push_back(std::make_unique<audio_testing::LoadedModule>(mic_source, server));
        ASSERT_TRUE(testkit::wait_until([&] {
            return audio_testing::pactl_text({"list", "short", "sources"}, server).find("mic\t") != std::string::npos;
        }, 30s));
        audio_testing::pactl_text({"set-default-sink", "spk"}, server);
        audio_testing::pactl_text({"set-default-source", "mic"}, server);
    } else {
        env.emplace(testkit::EnvChanges{{"PIPEWIRE_RUNTIME_DIR", no_pipewire.path().string()}});
        const char* run_dir = std::getenv("XDG_RUNTIME_DIR");
        server = std::string("unix:") + (run_dir ? run_dir : "") + "/pulse/native";
    }

    // Gated tones: 1 s on, 1 s off, a little longer than the run.
    testkit::TempDir dir;
    const std::string reps = std::to_string(seconds / 2 + 10);
    const std::string mic_file = (dir / "mic.wav").string(), spk_file = (dir / "spk.wav").string();
    for (auto [file, freq] : {std::pair{mic_file, "440"}, std::pair{spk_file, "1000"}})
        ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file, "synth", "1", "sine", freq,
                                "vol", "0.5", "pad", "0", "1", "repeat", reps})
                      .status,
                  0);
    auto mic_play = mic_test::background({"paplay", "-s", server, "-d", "micsink", mic_file});
    auto spk_play = mic_test::background({"paplay", "-s", server, "-d", "spk", spk_file});
    ASSERT_TRUE(speaker_test::wait_sink_inputs(server, 2));

    qlog::Capture log;
    const CaptureConfig config{1920, 16000};
    CaptureBackends backends{mic_lane_factory(config), speaker_lane_factory(config), nullptr, &qrt::steady()};
    auto handles = start_capture(config, std::nullopt, false, std::move(backends));

    std::vector<float> mic, spk;
    std::size_t frames = 0, fillers = 0, mic_opened = 0, spk_opened = 0, failures = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        auto message = handles.stream->next_until(std::chrono::steady_clock::now() + 1s);
        if (!message) continue;
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, AudioFrame>) {
                    ++frames;
                    if (m.filler) ++fillers;
                    mic.insert(mic.end(), m.mic->begin(), m.mic->end());
                    spk.insert(spk.end(), m.speaker->begin(), m.speaker->end());
                } else if constexpr (std::is_same_v<M, LaneOpened>) {
                    ++(m.source == CaptureSource::Mic ? mic_opened : spk_opened);
                } else if constexpr (std::is_same_v<M, LaneFailed>) {
                    ++failures;
                    std::cout << "[ EVENT    ] lane failed: " << m.error.text() << "\n";
                }
            },
            *message);
    }
    handles.stream.reset();

    // Pair each speaker onset with the nearest microphone onset.
    const auto mic_on = onsets(mic, 440), spk_on = onsets(spk, 1000);
    std::vector<double> offsets_ms;
    for (double s : spk_on) {
        double best = 1e18;
        for (double m : mic_on)
            if (std::abs(s - m) < std::abs(best)) best = s - m;
        if (std::abs(best) < kRate) offsets_ms.push_back(best / kRate * 1000.0);
    }
    ASSERT_GT(offsets_ms.size(), 10u);
    const auto [lo, hi] = std::minmax_element(offsets_ms.begin() + 2, offsets_ms.end());
    // Levels of the last 20 s, on-parts only.
    auto level = [](const std::vector<float>& x) {
        const std::vector<float> tail(x.end() - long(kRate) * 20, x.end());
        std::vector<float> on;
        for (std::size_t i = 0; i + kBlock <= tail.size(); i += kBlock) {
            std::vector<float> b(tail.begin() + long(i), tail.begin() + long(i + kBlock));
            if (mic_test::rms_db(b) > -15) on.insert(on.end(), b.begin(), b.end());
        }
        return std::pair{mic_test::rms_db(on), mic_test::peak_frequency(on, kRate)};
    };
    const auto [mic_db, mic_hz] = level(mic);
    const auto [spk_db, spk_hz] = level(spk);

    std::cout << "[ MEASURE  ] stack=" << (pipewire ? "pipewire" : "pulseaudio") << " seconds=" << seconds
              << " frames=" << frames << " fillers=" << fillers << " mic_opened=" << mic_opened
              << " speaker_opened=" << spk_opened << " lane_failures=" << failures << "\n"
              << "[ MEASURE  ] onset offset speaker-mic: first=" << offsets_ms[2] << " ms last=" << offsets_ms.back()
              << " ms min=" << *lo << " ms max=" << *hi << " ms over " << offsets_ms.size() << " onsets\n"
              << "[ MEASURE  ] mic " << mic_hz << " Hz " << mic_db << " dB; speaker " << spk_hz << " Hz " << spk_db
              << " dB\n"
              << "[ MEASURE  ] samples_dropped=" << log.count("samples_dropped")
              << " mic_samples_dropped=" << log.count("mic_samples_dropped")
              << " mic_queue_overflow=" << log.count("mic_queue_overflow")
              << " speaker_queue_overflow=" << log.count("speaker_queue_overflow") << "\n";

    EXPECT_EQ(mic_opened, 1u);
    EXPECT_EQ(spk_opened, 1u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(fillers, 0u);
    EXPECT_FALSE(log.has("samples_dropped"));
    EXPECT_FALSE(log.has("mic_samples_dropped"));
    EXPECT_FALSE(log.has("mic_queue_overflow"));
    EXPECT_FALSE(log.has("speaker_queue_overflow"));
    EXPECT_NEAR(mic_hz, 440.0, 8.0);
    EXPECT_NEAR(spk_hz, 1000.0, 8.0);
    EXPECT_NEAR(mic_db, mic_test::tone_rms_db, 1.0);
    EXPECT_NEAR(spk_db, mic_test::tone_rms_db, 1.0);
    // The joiner pairs chunk by chunk: the lanes may not move apart by a chunk or more.
    EXPECT_LT(*hi - *lo, 1920.0 / kRate * 1000.0);
}

} // namespace
