// Microphone resolution, start and lane against the rig's PulseAudio (source "mic", described
// "TestMic", fed from the null sink "micsink"), a hung private daemon and no daemon.
#include "audio_mic/mic_start.h"

#include "log/log.h"
#include "mic_test_support.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pipewire.h"
#include "audio_testing/private_pulse.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <future>
#include <numbers>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// Writes silence into "micsink" through the simple API until tone_on(), then a 440 Hz sine at
// half scale; remembers when the tone's first sample reaches the sink (the time it was written
// plus the stream's playback latency then).
class TonePlayer {
public:
    explicit TonePlayer(bool tone_from_start = false) : m_tone(tone_from_start) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        // Half a second ahead of the sink: a sound server kept from the processor that long on a
        // loaded machine asks for all of it at once, and what is not written yet plays as silence.
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 48000 * 4 / 2, static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
        int error = 0;
        m_simple = pa_simple_new(nullptr, "quelto-mic-test", PA_STREAM_PLAYBACK, "micsink", "tone", &spec, nullptr,
                                 &attr, &error);
        if (m_simple) m_thread = std::thread([this] { run(); });
    }
    ~TonePlayer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_simple) pa_simple_free(m_simple);
    }
    bool ok() const { return m_simple != nullptr; }
    void tone_on() { m_tone = true; }
    std::optional<std::chrono::steady_clock::time_point> onset() const {
        if (!m_onset_known) return std::nullopt;
        return m_onset;
    }

private:
    void run() {
        std::vector<float> block(480);
        std::uint64_t n = 0;
        while (!m_stop) {
            if (m_tone && !m_onset_known) {
                int error = 0;
                const pa_usec_t latency = pa_simple_get_latency(m_simple, &error);
                m_onset = std::chrono::steady_clock::now() + std::chrono::microseconds(latency);
                m_onset_known = true;
            }
            for (float& v : block) {
                v = m_onset_known ? static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(n) / 48000.0))
                                  : 0.0f;
                if (m_onset_known) ++n;
            }
            int error = 0;
            if (pa_simple_write(m_simple, block.data(), block.size() * 4, &error) < 0) return;
        }
    }

    pa_simple* m_simple = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_tone;
    std::atomic<bool> m_onset_known{false};
    std::chrono::steady_clock::time_point m_onset;
    std::thread m_thread;
};

bool has_mic_client() {
    auto r = testkit::run({"pactl", "list", "clients"});
    return r.out.find("application.name = \"" + std::string(mic_pulse_client_name) + "\"") != std::string::npos;
}

const CaptureConfig kRecording{1920, 16000};

} // namespace

TEST(MicLane, DeliversTheTestMicrophoneAt16kInChunksOf1920) {
    QUELTO_REQUIRE_PULSE();
    TonePlayer player(true);
    ASSERT_TRUE(player.ok());
    qlog::Capture log;
    auto lane = open_mic_lane(kRecording, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(lane->device, "TestMic");
    auto picked = log.first(ev_mic_input_initialized_pulse);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->field("device_name"), "TestMic");
    EXPECT_EQ(picked->field("pulse_source"), "mic");
    EXPECT_FALSE(mic_startup_pending().load());

    // Once the tone has come through the idle monitor, analyse 1.5 s of it.
    auto read = mic_test::read_after_onset(*lane->stream, 12);
    ASSERT_EQ(read.chunks.size(), 12u) << "ended=" << read.ended;
    for (const auto& c : read.chunks) EXPECT_EQ(c.size(), 1920u);
    const auto tail = mic_test::joined(read.chunks);
    EXPECT_NEAR(mic_test::peak_frequency(tail, 16000), 440.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), mic_test::tone_rms_db, 1.0);

    EXPECT_TRUE(has_mic_client());
    lane->stream.reset(); // stops and joins the record thread
    EXPECT_TRUE(testkit::wait_until([] { return !has_mic_client(); }, 30s)) << "the record client stayed";
    EXPECT_FALSE(log.has("mic_samples_dropped"));
}

TEST(MicLane, TargetRateOfTheDeviceIsPassedThroughUnchanged) {
    QUELTO_REQUIRE_PULSE();
    TonePlayer player(true);
    ASSERT_TRUE(player.ok());
    auto lane = open_mic_lane({960, 48000}, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();
    auto read = mic_test::read_after_onset(*lane->stream, 50);
    ASSERT_EQ(read.chunks.size(), 50u);
    for (const auto& c : read.chunks) EXPECT_EQ(c.size(), 960u);
    const auto tail = mic_test::joined(read.chunks);
    EXPECT_NEAR(mic_test::peak_frequency(tail, 48000), 440.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), mic_test::tone_rms_db, 1.0);
}

// Measured, not asserted beyond sanity: how long a tone onset in the source takes to show in a
// lane chunk, and the cadence of chunks; over 60 s no sample may be dropped.
TEST(MicLane, SixtySecondsWithoutDropsAndTheOnsetLatency) {
    QUELTO_REQUIRE_PULSE();
    TonePlayer player(false);
    ASSERT_TRUE(player.ok());
    qlog::Capture log;
    auto lane = open_mic_lane(kRecording, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();

    // Let the monitor come up, then switch the tone on.
    auto warmup = mic_test::read_chunks(*lane->stream, 25, 30s);
    ASSERT_EQ(warmup.chunks.size(), 25u);
    player.tone_on();

    std::optional<double> chunk_latency_ms, sample_latency_ms;
    std::vector<double> gaps;
    // 60 s of audio: 500 chunks, each however late a loaded machine makes it.
    std::size_t chunks = 0;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (chunks < 500) {
        auto read = mic_test::read_chunks(*lane->stream, 1, 30s);
        ASSERT_EQ(read.chunks.size(), 1u) << "the lane stopped delivering";
        const auto& c = read.chunks[0];
        const auto at = read.arrivals[0];
        ++chunks;
        gaps.push_back(std::chrono::duration<double, std::milli>(at - last).count());
        last = at;
        if (!chunk_latency_ms && player.onset()) {
            auto loud = std::find_if(c.begin(), c.end(), [](float v) { return std::abs(v) > 0.1f; });
            if (loud != c.end()) {
                const double idx = double(loud - c.begin());
                chunk_latency_ms = std::chrono::duration<double, std::milli>(at - *player.onset()).count();
                sample_latency_ms = *chunk_latency_ms - (double(c.size()) - idx) / 16.0;
            }
        }
    }
    EXPECT_FALSE(log.has("mic_samples_dropped"));
    ASSERT_TRUE(chunk_latency_ms) << "the tone never arrived";
    const double took = std::chrono::duration<double>(last - start).count();
    std::sort(gaps.begin() + 1, gaps.end());
    std::cout << "[ MEASURE  ] 500 chunks in " << took << " s; gap median=" << gaps[gaps.size() / 2]
              << " ms max=" << gaps.back() << " ms; onset to its chunk=" << *chunk_latency_ms
              << " ms, to the chunk's last sample=" << *sample_latency_ms << " ms\n";
}

TEST(MicDevices, PreferredDescriptionWinsOverTheDefault) {
    QUELTO_REQUIRE_PULSE();
    audio_testing::LoadedModule other(
        audio_testing::remap_source("quelto_other_mic", "micsink.monitor", "device.description=OtherMic"));
    ASSERT_TRUE(other.loaded());

    struct Case {
        std::optional<std::string> preferred;
        std::vector<std::string> avoid;
        std::string source;
    };
    const Case cases[] = {
        {std::nullopt, {}, "mic"},                          // the default source
        {"OtherMic", {}, "quelto_other_mic"},               // a description wins
        {"quelto_other_mic", {}, "mic"},                    // a source name is no description
        {std::nullopt, {"TestMic"}, "quelto_other_mic"},    // failed names are avoided
        {"Monitor of MicFeed", {}, "mic"},                  // never a candidate
    };
    for (const auto& c : cases) {
        auto device = init_mic_device_locked(c.preferred, c.avoid);
        ASSERT_TRUE(device) << device.error().text();
        const auto* pulse = std::get_if<PulseMic>(&*device);
        ASSERT_TRUE(pulse);
        EXPECT_EQ(pulse->name, c.source) << c.preferred.value_or("(none)");
    }
    EXPECT_EQ(default_microphone_name(), "TestMic");
}

TEST(MicDevices, DefaultSourceHiddenAsADuplicateLabelFallsBackToAlsa) {
    QUELTO_REQUIRE_PULSE();
    audio_testing::DefaultsGuard defaults;
    audio_testing::LoadedModule dup(
        audio_testing::remap_source("quelto_dup_mic", "micsink.monitor", "device.description=TestMic"));
    ASSERT_TRUE(dup.loaded());
    ASSERT_EQ(testkit::run({"pactl", "set-default-source", "quelto_dup_mic"}).status, 0);
    EXPECT_EQ(default_microphone_name(), default_alsa_input_name());
    // The resolution still finds the first "TestMic", not the hidden one.
    auto device = init_mic_device_locked(std::nullopt, {});
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(std::get<PulseMic>(*device).name, "mic");
}

TEST(MicDevices, AvoidingEveryPulseSourceFailsWithoutTryingAlsa) {
    QUELTO_REQUIRE_PULSE();
    auto device = init_mic_device_locked(std::nullopt, {"TestMic"});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), CaptureError::Code::MicOpenFailed);
    EXPECT_EQ(device.error().text(), "mic_open_failed");
}

TEST(MicLane, AvoidListCoveringEveryInputIsDroppedOnce) {
    QUELTO_REQUIRE_PULSE();
    TonePlayer player(true);
    auto lane = open_mic_lane(kRecording, std::nullopt, {"TestMic"});
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(lane->device, "TestMic");
}

TEST(MicStart, SecondStartWhileOneIsPendingFailsAtOnce) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    audio_testing::ScopedPulseServer server(daemon.server());
    daemon.hang();

    auto first = std::async(std::launch::async, [] {
        MicDevice device = PulseMic{"mic", "TestMic"};
        return start_mic_capture(device);
    });
    ASSERT_TRUE(testkit::wait_until([] { return mic_startup_pending().load(); }, 30s));

    MicDevice device = PulseMic{"mic", "TestMic"};
    auto second = start_mic_capture(device);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "microphone capture initialization failed: previous microphone startup is still pending");
    auto lane = open_mic_lane(kRecording, std::nullopt, {});
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().detail(), "previous microphone startup is still pending");

    // The first gives up after its 5 s (or its worker's own context time-out), joined.
    auto result = first.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), CaptureError::Code::MicInit);
    EXPECT_TRUE(result.error().detail() == "timed out while starting the microphone stream" ||
                result.error().detail() == "Timeout waiting for PulseAudio context")
        << result.error().detail();
    EXPECT_FALSE(mic_startup_pending().load());
}

TEST(MicStart, NoServerFailsWithTheWorkersCause) {
    testkit::TempDir dir;
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    MicDevice device = PulseMic{"mic", "TestMic"};
    auto started = start_mic_capture(device);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), CaptureError::Code::MicInit);
    std::cout << "[ MEASURE  ] no server: " << started.error().text() << "\n";
    EXPECT_TRUE(started.error().detail() == "Failed to connect to PulseAudio" ||
                started.error().detail() == "PulseAudio context entered Failed state")
        << started.error().detail();
    EXPECT_FALSE(mic_startup_pending().load());
}

TEST(MicStart, StoppingAPulseCaptureJoinsItsThread) {
    QUELTO_REQUIRE_PULSE();
    MicDevice device = PulseMic{"mic", "TestMic"};
    auto started = start_mic_capture(device);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE((*started)->is_pulse());
    EXPECT_EQ((*started)->start_rate(), 48000u);
    auto signals = (*started)->reader().shared_signals();
    stop_pulse_mic_thread(std::move(*started));
    EXPECT_FALSE(signals->alive.load()); // the worker has ended: joined, not left running
    EXPECT_TRUE(testkit::wait_until([] { return !has_mic_client(); }, 30s));
}

TEST(MicLane, WorksOnPipeWirePulseToo) {
    audio_testing::PrivatePipeWire pw;
    if (auto why = pw.missing()) GTEST_SKIP() << *why;
    // Mono all the way: PipeWire's own stereo-to-mono mix adds 3 dB to a centred signal, which
    // would say nothing about this program.
    ASSERT_EQ(pw.pactl({"load-module", "module-null-sink", "sink_name=micsink", "channels=1",
                        "sink_properties=device.description=MicFeed"}).status, 0);
    ASSERT_EQ(pw.pactl({"load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor",
                        "channels=1", "source_properties=device.description=TestMic"}).status, 0);
    // PipeWire makes the loaded source a node of its own a moment after the load answers.
    ASSERT_TRUE(testkit::wait_until([&] { return pw.pactl({"set-default-source", "mic"}).status == 0; }, 30s));
    audio_testing::ScopedPulseServer server(pw.server());

    TonePlayer player(true);
    ASSERT_TRUE(player.ok());
    qlog::Capture log;
    auto lane = open_mic_lane(kRecording, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(lane->device, "TestMic");
    auto read = mic_test::read_after_onset(*lane->stream, 12);
    ASSERT_EQ(read.chunks.size(), 12u);
    for (const auto& c : read.chunks) EXPECT_EQ(c.size(), 1920u);
    const auto tail = mic_test::joined(read.chunks);
    EXPECT_NEAR(mic_test::peak_frequency(tail, 16000), 440.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), mic_test::tone_rms_db, 1.0);
    EXPECT_FALSE(log.has("mic_samples_dropped"));
}
