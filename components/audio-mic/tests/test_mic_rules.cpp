// Unit rules of the microphone back ends: sample conversions and downmix of the ALSA input,
// candidate lists of the device resolution, the record stream's buffer attributes.
#include "audio_mic/alsa_input.h"
#include "audio_mic/mic_devices.h"
#include "audio_mic/pulse_capture.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using namespace audio_actual;

namespace {

// A ring and a writer for one data callback; drain() gives what the callback wrote.
struct CallbackRig {
    // The default capacity is for tests that must not lose samples; a small one makes the ring
    // overflow.
    explicit CallbackRig(MicSampleFormat format, std::uint32_t channels, std::size_t capacity = ring_capacity)
        : ring(make_sample_ring(capacity)),
          writer(std::make_shared<RtRingWriter>(std::move(ring.producer), ring.signals, channels)),
          callback(mic_data_callback(format, writer)) {}

    // Takes out everything available at the moment of the call, so a second call gives only what
    // was written since.
    std::vector<float> drain() {
        std::vector<float> out(ring.consumer.available());
        ring.consumer.pop(out.data(), out.size());
        return out;
    }

    // The order of the members matters: they are initialized in this order, the writer takes the
    // ring's producer and signals, and the callback takes the writer.
    SampleRing ring;
    std::shared_ptr<RtRingWriter> writer;
    audio_utils::InputDataCallback callback;
};

} // namespace

TEST(MicConversion, ExactValuesOfTheAcceptedFormats) {
    // The divisor is the size of the negative range, so the lowest value gives exactly -1 and the
    // highest stays just below 1: 127 / 128 = 0.9921875 and 32767 / 32768 = 0.999969482421875.
    EXPECT_EQ(i8_to_f32(-128), -1.0f);
    EXPECT_EQ(i8_to_f32(127), 0.9921875f);
    EXPECT_EQ(i16_to_f32(-32768), -1.0f);
    EXPECT_EQ(i16_to_f32(32767), 0.999969482421875f);
    EXPECT_EQ(i32_to_f32(2147483647), 1.0f); // nearest float of 2^31 - 1 is 2^31: not clamped
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the lowest value
    // has no plain int literal.
    EXPECT_EQ(i32_to_f32(-2147483647 - 1), -1.0f);
    EXPECT_EQ(f32_to_f32(1.5f), 1.5f); // floats pass unclamped
}

TEST(MicConversion, StereoI16FramesBecomeTheirMean) {
    CallbackRig rig(MicSampleFormat::I16, 2);
    const std::array<std::int16_t, 4> frames = {16384, -16384, 32767, 32767};
    // The size passed counts samples, not frames: 4 samples are 2 stereo frames. The first is 0.5
    // and -0.5 with mean 0, the second has two equal samples and keeps their value.
    rig.callback(frames.data(), frames.size());
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.0f, 0.999969482421875f}));
}

TEST(MicConversion, MonoI8AndI32PassThroughTheTable) {
    CallbackRig i8(MicSampleFormat::I8, 1);
    const std::array<std::int8_t, 2> a = {-128, 127};
    i8.callback(a.data(), a.size());
    EXPECT_EQ(i8.drain(), (std::vector<float>{-1.0f, 0.9921875f}));

    CallbackRig i32(MicSampleFormat::I32, 1);
    const std::array<std::int32_t, 1> b = {2147483647};
    i32.callback(b.data(), b.size());
    EXPECT_EQ(i32.drain(), (std::vector<float>{1.0f}));
}

TEST(MicConversion, SixChannelFloatIsAveragedAndPartialFramesIgnored) {
    CallbackRig six(MicSampleFormat::F32, 6);
    const std::array<float, 6> frame = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    six.callback(frame.data(), frame.size());
    // Summed in float and in channel order, since the comparison below is exact and another order
    // or precision could change the last bit.
    float sum = 0.0f;
    for (float v : frame) sum += v;
    EXPECT_EQ(six.drain(), (std::vector<float>{sum / 6.0f}));

    CallbackRig two(MicSampleFormat::F32, 2);
    // 11 samples in stereo are 5 whole frames and one sample over, which yields no output.
    std::vector<float> eleven(11, 0.25f);
    two.callback(eleven.data(), eleven.size());
    EXPECT_EQ(two.drain().size(), 5u);
}

TEST(MicConversion, LargeBufferIsWrittenWholeInScratchPieces) {
    CallbackRig rig(MicSampleFormat::F32, 1);
    std::vector<float> frames(20000);
    // A rising ramp gives each sample its own value, so a piece that is lost, repeated or out of
    // order shows in the comparison.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i) / 20000.0f;
    rig.callback(frames.data(), frames.size());
    EXPECT_EQ(rig.drain(), frames);
    EXPECT_EQ(rig.ring.signals->dropped_samples.load(), 0u);
}

TEST(MicConversion, FullRingCountsTheRestAsDropped) {
    CallbackRig rig(MicSampleFormat::F32, 1, 256);
    std::vector<float> frames(300, 0.5f);
    // Nothing is read while the callback runs: 256 of the 300 samples fit and 300 - 256 = 44 are
    // counted as dropped.
    rig.callback(frames.data(), frames.size());
    EXPECT_EQ(rig.drain().size(), 256u);
    EXPECT_EQ(rig.ring.signals->dropped_samples.load(), 44u);
}

TEST(MicConversion, OtherFormatsHaveNoCallback) {
    // The null writer is enough here, as these formats yield an empty callback that never writes.
    for (auto f : {MicSampleFormat::U8, MicSampleFormat::I24, MicSampleFormat::F64, MicSampleFormat::U16})
        EXPECT_FALSE(mic_data_callback(f, nullptr)) << audio_utils::to_string(f);
}

TEST(MicBuild, UnsupportedFormatIsRefusedBeforeTheDeviceIsTouched) {
    qlog::Capture log;
    auto ring = make_sample_ring();
    audio_utils::AlsaDevice device("no_such_device", std::nullopt, audio_utils::Direction::Both);
    // The device does not exist, so an attempt to open it would give a different error; the format
    // text shows that the format is checked first.
    auto built = build_mic_input_stream(device, {2, 48000, std::nullopt, MicSampleFormat::U8},
                                        std::move(ring.producer), ring.signals);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "unsupported microphone sample format: U8");
    auto ev = log.first("unsupported");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->level, qlog::Level::error);
    EXPECT_EQ(ev->target, "audio_actual::mic");
    EXPECT_EQ(ev->field("sample_format"), "U8");
}

TEST(MicCandidates, EmptyExcludedAndRepeatedTextsAreLeftOut) {
    std::vector<std::string> c;
    // Three of the eight texts remain, in the order they came. The monitors go by prefix or by
    // suffix, the null device by its text, and the second "TestMic" as a repeat; "discard all
    // sample" is not close enough to the null device's text and stays.
    for (const char* t : {"TestMic", "", "Monitor of Speakers", "TestMic", "Discard all samples (capture)",
                          "Built-in Audio.monitor", "Headset", "discard all sample"})
        push_mic_candidate(c, t);
    EXPECT_EQ(c, (std::vector<std::string>{"TestMic", "Headset", "discard all sample"}));
}

TEST(PulseRecord, AsksForTwentyMillisecondFragments) {
    const pa_buffer_attr a = pulse_record_buffer_attr();
    // The size is in bytes: 20 ms at 48000 Hz are 960 frames, and 960 x 4 bytes = 3840.
    EXPECT_EQ(a.fragsize, 3840u);
    // In PulseAudio the value -1 leaves a field to the server's default; tlength, prebuf and
    // minreq concern playback only.
    EXPECT_EQ(a.maxlength, static_cast<std::uint32_t>(-1));
    EXPECT_EQ(a.tlength, static_cast<std::uint32_t>(-1));
    EXPECT_EQ(a.prebuf, static_cast<std::uint32_t>(-1));
    EXPECT_EQ(a.minreq, static_cast<std::uint32_t>(-1));
}

TEST(PulseRecord, FailureTextsOfTheEndStates) {
    // The state name is put into a fixed sentence, which callers see word for word as the cause of
    // a failed start, so a change here changes those error texts.
    EXPECT_EQ(pulse_texts::context_entered("Failed"), "PulseAudio context entered Failed state");
    EXPECT_EQ(pulse_texts::stream_entered("Terminated"), "PulseAudio stream entered Terminated state");
}
