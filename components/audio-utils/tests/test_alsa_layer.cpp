/*
 * Exercises the ALSA layer from the host lock through device listing and configuration choice to
 * running capture streams and their errors. Tests that touch devices first set up an AlsaRig,
 * which must outlive the streams opened under it. The capture tests build an InputStream with
 * callbacks, start it, wait with a deadline for what the capture thread delivers, and stop it
 * before the final checks. Since the callbacks run on that other thread, their results come back
 * through atomics, a mutex with a condition variable, or captured log records.
 */
#include "audio_utils/alsa_layer.h"

#include "audio_testing/alsa_rig.h"
#include "log/log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using audio_utils::AlsaDevice;
using audio_utils::AlsaError;
using audio_utils::AlsaHost;
using audio_utils::InputStream;
using audio_utils::SampleFormat;
using audio_utils::StreamConfig;

namespace {

// Matches the whole identifier and returns a copy, so the result does not depend on the list. The
// empty optional lets callers use it directly as a presence check.
std::optional<AlsaDevice> find_device(const std::vector<AlsaDevice>& list, const std::string& id) {
    for (const auto& d : list)
        if (d.id() == id) return d;
    return std::nullopt;
}

} // namespace

TEST(AlsaLayer, HostLockIsReentrantOnOneThreadAndExclusiveAcrossThreads) {
    EXPECT_FALSE(audio_utils::AudioHostGuard::held_by_this_thread());
    std::atomic<bool> other_got_it{false};
    // Declared outside the block because the thread outlives it: it can finish only after the
    // outer guard is gone.
    std::thread other;
    {
        audio_utils::AudioHostGuard outer;
        {
            audio_utils::AudioHostGuard nested; // would deadlock if it locked again
            EXPECT_TRUE(audio_utils::AudioHostGuard::held_by_this_thread());
        }
        // The end of the nested guard must leave the outer hold in place. A guard that gave up the
        // lock on every destruction would already report it as not held here.
        EXPECT_TRUE(audio_utils::AudioHostGuard::held_by_this_thread());
        std::atomic<pid_t> other_tid{0};
        other = std::thread([&] {
            // Stored before the lock is tried, so the main thread knows which kernel thread to
            // watch while this one is blocked.
            other_tid = gettid();
            audio_utils::AudioHostGuard g;
            other_got_it = true;
        });
        // The other thread sleeps in the kernel: it waits for the lock.
        EXPECT_TRUE(testkit::wait_until([&] { return other_tid != 0 && testkit::thread_sleeps(other_tid); }, 30s));
        // Checked only after the thread was seen sleeping, so false means that it is blocked and
        // not merely that it has not run yet.
        EXPECT_FALSE(other_got_it);
    }
    // Joined after the block has released the lock. Joining inside it would deadlock, because the
    // thread cannot end before it gets the lock.
    other.join();
    EXPECT_TRUE(other_got_it);
    EXPECT_FALSE(audio_utils::AudioHostGuard::held_by_this_thread());
}

TEST(AlsaLayer, ListsHintedDevicesWithNamesAndDescriptions) {
    audio_testing::AlsaRig rig;
    auto host = AlsaHost::open();
    ASSERT_TRUE(host) << host.error().text();
    auto inputs = host->input_devices();
    ASSERT_TRUE(inputs) << inputs.error().text();
    auto mic = find_device(*inputs, "testmic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name(), "Test Mic");
    auto all = host->devices();
    ASSERT_TRUE(all);
    auto null = find_device(*all, "null");
    ASSERT_TRUE(null) << "the configuration's null device is hinted";
    // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
    // follows in the description may differ.
    EXPECT_EQ(null->name().rfind("Discard all samples", 0), 0u) << null->name();
    EXPECT_FALSE(find_device(*inputs, "null")) << "no capture device";

    auto def = host->default_input_device();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->id(), "default");
    EXPECT_FALSE(def->name().empty());
}

// Capture devices are the default, a card's devices and definitions of a device type; the
// plugins a system's packages define (converters, mixers, bridges) are hinted but are none.
TEST(AlsaLayer, CaptureDevicesLeaveOutConvertersMixersAndBridges) {
    audio_testing::AlsaRig rig(audio_testing::AlsaRig::plugin_config());
    auto host = AlsaHost::open();
    ASSERT_TRUE(host) << host.error().text();
    auto all = host->devices();
    ASSERT_TRUE(all);
    auto inputs = host->input_devices();
    ASSERT_TRUE(inputs);
    struct Case {
        const char* id;
        bool capture;
    };
    for (const Case& c : {Case{"testmic", true}, Case{"testalias", true}, Case{"testrate", false},
                          Case{"testbridge", false}, Case{"testupmix", false}, Case{"null", false}}) {
        // Presence in the full list is required first, so an absence from the inputs below proves
        // that the device was filtered out and not that the configuration lacks it.
        ASSERT_TRUE(find_device(*all, c.id)) << c.id << " is hinted";
        EXPECT_EQ(find_device(*inputs, c.id).has_value(), c.capture) << c.id;
    }
    // These devices are built by hand and not taken from a list. All of them claim
    // Direction::Both, so the direction cannot tell the two groups apart and the verdict has to
    // come from elsewhere.
    for (const char* id : {"default", "hw:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=0", "sysdefault:CARD=PCH"})
        EXPECT_TRUE(host->is_capture_device(AlsaDevice(id, std::nullopt, audio_utils::Direction::Both))) << id;
    for (const char* id : {"jack", "lavrate", "samplerate", "upmix", "pulse", "no_such_pcm"})
        EXPECT_FALSE(host->is_capture_device(AlsaDevice(id, std::nullopt, audio_utils::Direction::Both))) << id;
}

TEST(AlsaLayer, NameIsTheFirstLineOfTheDescriptionOrTheIdentifier) {
    // Only the line break cuts the description; the comma in the first line stays part of the
    // name.
    EXPECT_EQ(AlsaDevice("hw:0", std::string("HDA Intel PCH, ALC892 Analog\nFront speakers"),
                         audio_utils::Direction::Both).name(),
              "HDA Intel PCH, ALC892 Analog");
    EXPECT_EQ(AlsaDevice("hw:0", std::nullopt, audio_utils::Direction::Both).name(), "hw:0");
    // An empty description counts as a missing one, so a name does not come out blank.
    EXPECT_EQ(AlsaDevice("hw:0", std::string(), audio_utils::Direction::Both).name(), "hw:0");
}

TEST(AlsaLayer, DefaultInputConfigPrefersFloatStereoAt48k) {
    audio_testing::AlsaRig rig;
    // An identifier is enough to make a usable device; no host has to be opened or searched first.
    auto config = AlsaDevice("testmic", std::nullopt, audio_utils::Direction::Both).default_input_config();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->format, SampleFormat::F32);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->sample_rate, 48000u);
}

TEST(AlsaLayer, MissingDeviceIsNotAvailableAtOnce) {
    audio_testing::AlsaRig rig;
    AlsaDevice ghost("no_such_pcm_here", std::nullopt, audio_utils::Direction::Both);
    auto config = ghost.default_input_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().type(), "device_not_available") << config.error().text();
    // The braces give 2 channels, 48000 Hz, an unset optional and the sample format. Both
    // callbacks can stay empty because the build fails before a stream exists to call them.
    auto stream = InputStream::build(ghost, {2, 48000, std::nullopt, SampleFormat::F32}, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().type(), "device_not_available");
    // The text has to name the ALSA call that failed, since the type alone does not say at which
    // step it happened.
    EXPECT_NE(stream.error().text().find("snd_pcm_open"), std::string::npos) << stream.error().text();
}

TEST(AlsaLayer, ConfigurationTheDeviceRefusesIsReportedAsSuch) {
    audio_testing::AlsaRig rig;
    AlsaDevice mic("testmic", std::nullopt, audio_utils::Direction::Both);
    // The same device accepts F32 in other tests, so I64 is what it refuses here. The error must
    // be distinct from the device_not_available of a missing device.
    auto stream = InputStream::build(mic, {2, 48000, std::nullopt, SampleFormat::I64}, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().type(), "stream_config_not_supported");
}

TEST(AlsaLayer, CaptureThreadDeliversTheDeviceSamplesInOrder) {
    audio_testing::AlsaRig rig;
    const auto tone = audio_testing::sine_frames(440, 0.5, 48000, 2, 48000);
    // Written before the stream is built, so the device finds the complete input when it starts
    // reading.
    audio_testing::write_raw(rig.infile(), tone);

    // The callback copies into preallocated memory and publishes the count.
    std::vector<float> got(tone.size());
    std::atomic<std::size_t> count{0};
    std::atomic<int> errors{0};
    auto on_data = [&](const void* data, std::size_t samples) {
        const std::size_t have = count.load(std::memory_order_relaxed);
        // Samples are counted as single floats, not frames, and cut to the room left: with space
        // for 1000 more, a delivery of 1024 copies 1000. Once the buffer is full, later deliveries
        // copy nothing, so the device may keep running past the end of the tone.
        const std::size_t n = std::min(samples, got.size() - have);
        std::memcpy(got.data() + have, data, n * sizeof(float));
        // The release store pairs with the acquire load in the wait loop: whoever sees the new
        // count also sees the samples copied before it. The load above can be relaxed because only
        // this callback writes the count.
        count.store(have + n, std::memory_order_release);
    };
    // The callbacks refer to locals declared above. The stream comes after them and is therefore
    // destroyed first, so its thread cannot outlast what it writes to.
    auto stream = InputStream::build(AlsaDevice("testmic", std::nullopt, audio_utils::Direction::Both),
                                     {2, 48000, std::nullopt, SampleFormat::F32}, on_data,
                                     [&](const AlsaError&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_GT((*stream)->period_frames(), 0u);
    (*stream)->start();
    // Bounds the wait, so lost samples show up as a failed count below and not as a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count.load(std::memory_order_acquire) < got.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    (*stream)->stop();
    ASSERT_EQ(count.load(), got.size());
    // Exact float equality is intended: the samples must arrive unscaled, unconverted and in
    // order, with no gap or repeat.
    EXPECT_EQ(got, tone);
    EXPECT_EQ(errors.load(), 0);
    (*stream)->stop(); // idempotent
}

// A data callback that throws ends the capture thread alone: logged with the thread's name,
// and the stream still stops and is released as usual.
TEST(AlsaLayer, DataCallbackThatThrowsEndsOnlyItsThread) {
    audio_testing::AlsaRig rig;
    audio_testing::write_raw(rig.infile(), audio_testing::sine_frames(440, 0.5, 48000, 2, 48000));
    // Begins capturing before the stream starts, so the record of the failing thread cannot slip
    // by.
    qlog::Capture log;
    auto stream = InputStream::build(AlsaDevice("testmic", std::nullopt, audio_utils::Direction::Both),
                                     {2, 48000, std::nullopt, SampleFormat::F32},
                                     [](const void*, std::size_t) { throw std::runtime_error("hook broke"); }, {});
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->start();
    const auto failed = log.wait_for("thread_failed", 20s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->target, "runtime");
    EXPECT_EQ(failed->field("thread"), "alsa-capture");
    EXPECT_EQ(failed->field("error"), "hook broke");
    (*stream)->stop();
    // Frees the stream held inside the result, so its destructor runs here on a stream whose
    // thread has already ended by the exception.
    stream->reset();
}

// A device that overruns and then refuses to be prepared or started again: the capture
// thread reports the overrun, then the refused step in its error category, and waits for
// stop instead of reading on.
struct RefusedRecovery {
    const char* name;
    const char* refuse;
    // A negative errno value. It goes into the plugin's configuration and must come back at the
    // end of the expected text, as -19 does in "(-19)".
    int code;
    const char* type;
    const char* text;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const RefusedRecovery& c, std::ostream* os) { *os << c.name; }
class AlsaRecovery : public ::testing::TestWithParam<RefusedRecovery> {};

TEST_P(AlsaRecovery, RefusedStepEndsTheStreamWithItsError) {
    const auto& c = GetParam();
    // FAILING_PCM_PLUGIN must expand to a string literal, because it is joined to its neighbours
    // at compile time. The step and the code are added at run time from the parameter.
    audio_testing::AlsaRig rig("pcm_type.quelto_failing { lib \"" FAILING_PCM_PLUGIN "\" }\n"
                               "pcm.failmic { type quelto_failing refuse \"" + std::string(c.refuse) +
                               "\" code " + std::to_string(c.code) + " }\n");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> errors; // (type, text)
    auto on_error = [&](const AlsaError& e) {
        std::lock_guard lock(mutex);
        // Both parts are copied into strings of their own, since the error is only a reference
        // handed in for the length of the callback.
        errors.emplace_back(std::string(e.type()), e.text());
        changed.notify_all();
    };
    auto stream = InputStream::build(AlsaDevice("failmic", std::nullopt, audio_utils::Direction::Both),
                                     {2, 48000, std::nullopt, SampleFormat::F32}, {}, on_error);
    // Building succeeds even for the refusing device: the plugin starts to refuse only after its
    // position has been read once.
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->start();
    {
        // Held in a block of its own so that it is released before stop. A callback waiting for
        // this mutex could otherwise keep the capture thread from ending while stop waits for it.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return errors.size() >= 2; })) << errors.size() << " errors";
    }
    (*stream)->stop();
    std::lock_guard lock(mutex);
    // Counted again after stop: a third error would mean that the thread tried to recover again or
    // read on after the refusal.
    ASSERT_EQ(errors.size(), 2u) << errors.back().second;
    EXPECT_EQ(errors[0], (std::pair<std::string, std::string>{"backend_specific", "buffer overrun"}));
    EXPECT_EQ(errors[1], (std::pair<std::string, std::string>{c.type, c.text}));
}

// The error category follows the code and not the step: -EIO gives backend_specific from both
// prepare and start, while -ENODEV from prepare gives device_not_available. The step appears in
// the text through the name of the ALSA call.
INSTANTIATE_TEST_SUITE_P(
    Steps, AlsaRecovery,
    ::testing::Values(
        RefusedRecovery{"PrepareFails", "prepare", -EIO, "backend_specific", "snd_pcm_prepare failed: Input/output error (-5)"},
        RefusedRecovery{"PrepareFindsNoDevice", "prepare", -ENODEV, "device_not_available",
                        "snd_pcm_prepare failed: No such device (-19)"},
        RefusedRecovery{"StartFails", "start", -EIO, "backend_specific", "snd_pcm_start failed: Input/output error (-5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AlsaLayer, SilenceOfEachFormat) {
    // Filled with a value that is not silence, so a byte left untouched fails the check. Unsigned
    // 8-bit audio has its midpoint at 0x80, which is why zero would be wrong here.
    std::vector<std::uint8_t> buf(8, 0xAA);
    audio_utils::fill_silence(SampleFormat::U8, buf.data(), 8);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto b) { return b == 0x80; }));
    std::vector<float> f(4, 1.0f);
    // The count is in samples, not bytes: 4 covers all 16 bytes of the buffer. Taken as bytes, it
    // would clear just the first float and the check would fail.
    audio_utils::fill_silence(SampleFormat::F32, f.data(), 4);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }));
}

// Pins the exact spelling, including the mixed case of DsdU16, so a changed name is noticed by
// those who search logs for it.
TEST(AlsaLayer, FormatNamesAsLogged) {
    EXPECT_EQ(audio_utils::to_string(SampleFormat::U8), "U8");
    EXPECT_EQ(audio_utils::to_string(SampleFormat::I24), "I24");
    EXPECT_EQ(audio_utils::to_string(SampleFormat::F64), "F64");
    EXPECT_EQ(audio_utils::to_string(SampleFormat::DsdU16), "DsdU16");
}
