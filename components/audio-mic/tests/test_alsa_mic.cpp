// The microphone through ALSA with PulseAudio unreachable: a file-plugin microphone "Test Mic"
// in a private ALSA configuration (see alsa_rig.h), next to the configuration's null device.
#include "audio_mic/mic_start.h"

#include "audio_testing/alsa_rig.h"
#include "log/log.h"
#include "mic_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// The device config the layer picks for the test microphone, and a 440 Hz tone in it.
MicInputConfig feed_tone(const audio_testing::AlsaRig& rig, double seconds) {
    // The config comes from the same pcm, "testmic", that the tests open by its description "Test
    // Mic", so rate and channel count of the written tone match what the capture will read.
    auto config = audio_utils::AlsaDevice("testmic", std::nullopt, audio_utils::Direction::Both).default_input_config();
    EXPECT_TRUE(config);
    EXPECT_EQ(config->format, MicSampleFormat::F32);
    // The length is given in frames: 3.0 s at 48000 Hz is 144000 frames, 0.1 s is 4800. The tests
    // write the tone before they open the microphone.
    audio_testing::write_raw(rig.infile(), audio_testing::sine_frames(440, 0.5, config->sample_rate, config->channels,
                                                                      std::size_t(seconds * config->sample_rate)));
    return *config;
}

// Compares whole names, so "Test Mic" is not found in a list that holds just "Test Alias Mic".
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST(AlsaMic, LaneDeliversTheFileMicrophoneAt16k) {
    audio_testing::AlsaRig rig;
    const auto config = feed_tone(rig, 3.0);
    // The capture must exist before the lane is opened, because the event looked up below is
    // logged during the opening.
    qlog::Capture log;
    auto lane = open_mic_lane({1920, 16000}, std::nullopt, {});
    ASSERT_TRUE(lane) << lane.error().text();
    // The lane reports the description of the device, not its pcm id "testmic".
    EXPECT_EQ(lane->device, "Test Mic");
    EXPECT_FALSE(mic_startup_pending().load());

    auto init = log.first(ev_mic_input_initialized);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->target, "audio_actual::mic");
    EXPECT_EQ(init->field("device_name"), "Test Mic");
    EXPECT_EQ(init->field("dovrane.audio.sample_rate_hz"), std::to_string(config.sample_rate));

    // The file plugin reads as fast as it is asked: the ring's first 65,536 samples are the
    // start of the tone, in order; what follows may be dropped or silent.
    auto read = mic_test::read_chunks(*lane->stream, 8, 30s);
    // Eight chunks of 1920 samples at 16 kHz are 0.96 s, which takes 46080 samples at 48 kHz. That
    // stays inside the 65,536 samples known to be tone, so asking for many more chunks would make
    // the analysis below unreliable.
    ASSERT_EQ(read.chunks.size(), 8u);
    for (const auto& c : read.chunks) EXPECT_EQ(c.size(), 1920u);
    // Leaves out the first chunk, so the beginning of the stream does not weigh on the level; 7 x
    // 1920 = 13440 samples, 0.84 s, are analysed.
    const auto tone = mic_test::joined(read.chunks, 1);
    EXPECT_NEAR(mic_test::peak_frequency(tone, 16000), 440.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tone), mic_test::tone_rms_db, 1.0);
}

// Without an audio server the microphones are ALSA's capture devices: never the null device,
// nor the converters, mixers and bridges to other sound servers that plugin packages define.
TEST(AlsaMic, ListingShowsOnlyMicrophonesAndNamesTheDefault) {
    audio_testing::AlsaRig rig(audio_testing::AlsaRig::plugin_config());
    std::vector<std::string> names;
    {
        // The guard is held for the listing alone; the block ends it before the default name is
        // asked for below.
        audio_utils::AudioHostGuard lock;
        names = list_input_device_names();
    }
    EXPECT_TRUE(contains(names, "Test Mic"));
    EXPECT_TRUE(contains(names, "Test Alias Mic"));
    for (const char* plugin : {"Test Rate Converter Plugin", "Test Bridge To A Sound Server", "Test Upmix Plugin",
                               "JACK Audio Connection Kit", "Rate Converter Plugin Using Libav/FFmpeg Library",
                               "PulseAudio Sound Server", "Open Sound System"})
        EXPECT_FALSE(contains(names, plugin)) << plugin;
    // rfind with position 0 looks at the start of the name only, so npos means the name does not
    // begin with the null device's text. The count of 1 also rules out two entries with the same
    // label.
    for (const auto& n : names) {
        EXPECT_EQ(n.rfind("Discard all samples", 0), std::string::npos) << n;
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
    }
    const std::string fallback = default_alsa_input_name();
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(default_microphone_name(), fallback); // no PulseAudio: the ALSA default
}

TEST(AlsaMic, PreferredAlsaNameIsResolvedWithItsConfiguration) {
    audio_testing::AlsaRig rig;
    feed_tone(rig, 0.1);
    // The preferred text is the description; the id checked below shows that it was resolved back
    // to the pcm name.
    auto device = init_mic_device_locked("Test Mic", {});
    ASSERT_TRUE(device) << device.error().text();
    auto* alsa = std::get_if<AlsaMic>(&*device);
    // Stops here if the variant holds another back end, since the pointer is null then and is
    // dereferenced below.
    ASSERT_TRUE(alsa);
    ASSERT_TRUE(alsa->device);
    EXPECT_EQ(alsa->device->id(), "testmic");
    EXPECT_EQ(alsa->config.sample_rate, 48000u);
    EXPECT_FALSE(alsa->bluetooth_handoff);
}

TEST(AlsaMic, AvoidingEveryInputFailsAsOpenFailed) {
    audio_testing::AlsaRig rig;
    std::vector<std::string> avoid;
    {
        audio_utils::AudioHostGuard lock;
        avoid = list_input_device_names();
    }
    // The default's name comes from a separate call, so it is added by itself: the default must be
    // avoided even if the listing does not show it under that name. A duplicate in the avoid list
    // does no harm.
    avoid.push_back(default_alsa_input_name());
    auto device = init_mic_device_locked(std::nullopt, avoid);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), CaptureError::Code::MicOpenFailed);
}

TEST(AlsaMic, DeviceThatCannotOpenFailsTheStartWithTheLayersText) {
    audio_testing::AlsaRig rig;
    qlog::Capture log;
    auto host = audio_utils::AlsaHost::open();
    ASSERT_TRUE(host);
    // Built by hand to bypass the device resolution: the format is an accepted one, so the start
    // gets as far as opening the pcm and fails there.
    MicDevice device = AlsaMic(audio_utils::AlsaDevice("no_such_pcm", std::nullopt, audio_utils::Direction::Both),
                               std::make_shared<audio_utils::AlsaHost>(std::move(*host)),
                               MicInputConfig{2, 48000, std::nullopt, MicSampleFormat::F32});
    auto started = start_mic_capture(device);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), CaptureError::Code::MicInit);
    // Only the beginning of the text is fixed; what follows the name of the failed ALSA call is
    // left open.
    EXPECT_EQ(started.error().detail().rfind("failed to build microphone stream: snd_pcm_open failed", 0), 0u)
        << started.error().detail();
    auto ev = log.first(ev_mic_stream_build_failed);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->field("error.type"), "device_not_available");
    // A failed start must clear the pending flag too, or the next start would be refused as still
    // pending.
    EXPECT_FALSE(mic_startup_pending().load());
    // Even a failed start uses up the device, so a caller that wants to try again has to resolve a
    // new MicDevice.
    EXPECT_FALSE(std::get<AlsaMic>(device).device) << "the device moved into the worker";
}

TEST(AlsaMic, UnsupportedFormatFailsTheStart) {
    audio_testing::AlsaRig rig;
    qlog::Capture log;
    MicDevice device = AlsaMic(audio_utils::AlsaDevice("testmic", std::nullopt, audio_utils::Direction::Both), nullptr,
                               MicInputConfig{1, 48000, std::nullopt, MicSampleFormat::U8});
    auto started = start_mic_capture(device);
    ASSERT_FALSE(started);
    // text() is the fixed prefix for the error code followed by the cause; detail(), used in the
    // test above, gives the cause without that prefix.
    EXPECT_EQ(started.error().text(),
              "microphone capture initialization failed: unsupported microphone sample format: U8");
    EXPECT_TRUE(log.has(ev_unsupported));
}

TEST(AlsaMic, StopEndsTheWorkerAndTheCapture) {
    audio_testing::AlsaRig rig;
    feed_tone(rig, 0.5);
    auto device = init_mic_device_locked("Test Mic", {});
    ASSERT_TRUE(device);
    auto started = start_mic_capture(*device);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE((*started)->is_pulse());
    EXPECT_EQ((*started)->start_rate(), 48000u);
    // Taken before the stop, because the capture is moved away there and the alive flag could no
    // longer be reached through it.
    auto signals = (*started)->reader().shared_signals();
    EXPECT_TRUE(signals->alive.load());
    // Despite its name this call also ends ALSA captures, as is_pulse() being false above shows.
    stop_pulse_mic_thread(std::move(*started));
    // The stop joins the worker: it has closed the device and ended by now.
    EXPECT_FALSE(signals->alive.load());
}
