// The audio command bodies against the rig's PulseAudio, with counting service hooks.
#include "core/app_state.h"
#include "recording/audio_commands.h"
#include "log/log.h"
#include "core/names.h"
#include "quelto_audio/recording.h"
#include "quelto_audio/recording_strings.h"
#include "testing/rig.h"
#include "audio_testing/alsa_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The permission probe runs this executable with the probe flag: answer as the program does.
const bool probe_mode_checked = [] {
    // Runs while the program's static objects are set up, before main, so a child started as the
    // probe answers and exits without running a test. The kernel gives the command line as
    // arguments that each end in a zero byte.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each round stands on the zero byte before an argument, so the program's own name is skipped.
    // For "app", zero, "--x", zero (8 bytes) the first stop is 3 and the argument starts at 4; the
    // next stop is 7, where 7 + 1 < 8 fails and the loop ends.
    for (std::size_t at = all.find('\0'); at != std::string::npos && at + 1 < all.size(); at = all.find('\0', at + 1)) {
        // The closing zero byte is part of the comparison, so a longer argument that merely begins
        // with the flag does not match.
        if (all.compare(at + 1, quelto::probe_flag.size() + 1,
                        std::string(quelto::probe_flag) + std::string(1, '\0')) == 0) {
            std::fputs(std::string(quelto::probe_output).c_str(), stdout);
            // _exit does not flush stdio buffers, so without this the answer could be lost when
            // stdout is a pipe.
            std::fflush(stdout);
            _exit(0);
        }
    }
    return true;
}();

// Keeps only the size of each frame, in order of arrival. The mutex guards the list because frames
// may come from another thread than the one that waits and reads.
class CountingSink final : public quelto_audio::FrameSink {
public:
    void send(std::vector<std::uint8_t> payload) override {
        std::lock_guard lock(m_mutex);
        m_sizes.push_back(payload.size());
        m_cv.notify_all();
    }
    // Counts all frames since the sink was made, so those that came before the call count too.
    // False means the time ran out with fewer than n.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_sizes.size() >= n; });
    }
    // Returns a copy, so a test can walk through the sizes while more frames arrive.
    std::vector<std::size_t> sizes() {
        std::lock_guard lock(m_mutex);
        return m_sizes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::size_t> m_sizes;
};

// Atomic because the hooks can run on a thread other than the test's, as in the test that starts
// and stops from two threads.
struct Counters {
    std::atomic<int> refresh_tray{0}, close_recorder{0}, clear_card{0}, snooze{0};
};

// Gives each test its own state, slot and data folder, and contexts whose hooks only count their
// calls. Each context refers to the members here, so it must not outlive the test; several
// contexts in one test share the slot and the counters.
class AudioCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_PULSE();
        m_services.refresh_tray = [this] { ++m_counts.refresh_tray; };
        m_services.close_recorder_window = [this] { ++m_counts.close_recorder; };
    }

    quelto::AudioCommandContext context() {
        quelto::AudioCommandContext c{m_state, m_recording, m_services, [this] { ++m_counts.clear_card; },
                                      [this] { ++m_counts.snooze; }, {}};
        return c;
    }

    // The order of these members matters. The folder must exist before the environment variable is
    // set from its path, and the variable before the state and the slot are made. Destruction runs
    // backwards, so the slot goes while the folder is still there.
    testkit::TempDir m_data;
    testkit::ScopedEnv m_env{{{"XDG_DATA_HOME", m_data.path().string()}}};
    quelto::AppState m_state;
    qrec::RecordingSlot m_recording;
    quelto::RecordingDesktop m_services;
    Counters m_counts;
};

TEST_F(AudioCommandsTest, StopWithoutRecordingAnswersNullAndTouchesNothing) {
    auto c = context();
    const auto answer = quelto::audio_stop(c);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.json().is_null());
    // The stop returns as soon as it finds the slot empty, before the first hook, so the sum of
    // all four counters stays zero.
    EXPECT_EQ(m_counts.refresh_tray + m_counts.close_recorder + m_counts.clear_card + m_counts.snooze, 0);
    EXPECT_EQ(quelto::audio_room_widen().json(), Json(false));
}

// Start answers the info, frames of 1,920 stereo pairs arrive, stop answers the report whose
// seconds match the frames; a second stop answers null.
TEST_F(AudioCommandsTest, StartThenStopAnswersAsThePageExpects) {
    // Made before the start, so the log lines counted further down include those of the whole
    // recording.
    qlog::Capture logs;
    auto c = context();
    auto sink = std::make_shared<CountingSink>();
    const auto started = quelto::audio_start(c, sink, std::nullopt, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.failure_text();
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(started.json().dump(), R"({"sample_rate":16000,"channels":2,"mic_name":"TestMic"})");
    EXPECT_TRUE(qrec::is_recording(m_recording));
    EXPECT_TRUE(m_recording.since.copy().has_value());
    EXPECT_EQ(m_counts.clear_card, 1);
    EXPECT_EQ(m_counts.refresh_tray, 1);

    // Five frames of 1,920 pairs are 9,600 pairs, or 0.6 seconds of sound at 16,000 a second; the
    // rest of the 15 seconds is slack for a slow machine.
    ASSERT_TRUE(sink->wait_for(5, 15s));
    EXPECT_EQ(quelto::audio_room_widen().json(), Json(true));
    EXPECT_EQ(logs.count("room lane: taking the whole machine for this note"), 1u);

    const auto stopped = quelto::audio_stop(c);
    ASSERT_TRUE(stopped.ok());
    const Json& report = stopped.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"seconds", "gated_share", "backup_dir", "error"}));
    // The frames of the capture are whole chunks, however late one lane's first start comes.
    // Only a lane that fails (a loaded machine can cause it) leaves shorter ones: its last
    // chunk, and the silence that fills its gap when it is back or while both are down.
    const bool a_lane_failed = logs.count(quelto_audio::msg_channel_failed) >= 1;
    std::size_t pairs = 0;
    for (std::size_t size : sink->sizes()) {
        // A whole frame is 1,920 pairs of 4 bytes, 7,680 bytes. A shorter one is accepted only if
        // the log shows a failed lane, a longer one in neither case.
        if (size != 7680u && a_lane_failed) EXPECT_LT(size, 7680u);
        else EXPECT_EQ(size, 7680u) << logs.count(quelto_audio::msg_channel_failed) << " channel failures";
        // Two channels of 2 bytes each make 4 bytes a pair.
        pairs += size / 4;
    }
    // The reported length must come from exactly the frames that were sent: five whole ones would
    // give 9,600 / 16,000 = 0.6.
    EXPECT_DOUBLE_EQ(report["seconds"].get<double>(), static_cast<double>(pairs) / 16000.0);
    EXPECT_TRUE(report["error"].is_null());
    const fs::path folder = report["backup_dir"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), m_data.path() / quelto::app_identifier / "recordings");
    EXPECT_TRUE(fs::exists(folder / "mic.wav"));
    // The raw file is written only with keep_raw_mic on, which this test leaves at its default.
    EXPECT_FALSE(fs::exists(folder / "mic_raw.wav"));

    EXPECT_FALSE(qrec::is_recording(m_recording));
    EXPECT_FALSE(m_recording.since.copy().has_value());
    // Snoozing and closing the recorder belong to the stop alone, so they count 1. Clearing the
    // card and refreshing the tray happen at the start and again at the stop, so they count 2.
    EXPECT_EQ(m_counts.snooze, 1);
    EXPECT_EQ(m_counts.clear_card, 2);
    EXPECT_EQ(m_counts.close_recorder, 1);
    EXPECT_EQ(m_counts.refresh_tray, 2);
    EXPECT_TRUE(quelto::audio_stop(c).json().is_null());
    EXPECT_EQ(quelto::audio_room_widen().json(), Json(false));
}

// A start during a recording finishes the old one into its own folder; keep_raw_mic adds the
// raw microphone file.
TEST_F(AudioCommandsTest, StartDuringRecordingFinishesTheOldOneInANewFolder) {
    // Set before the first start, so both recordings run with it. The lock is a temporary and is
    // released at the end of the statement; the start could not read the settings if it were still
    // held.
    m_state.settings_state.lock()->keep_raw_mic = true;
    auto c = context();
    auto first_sink = std::make_shared<CountingSink>();
    ASSERT_TRUE(quelto::audio_start(c, first_sink, std::nullopt, false).ok());
    ASSERT_TRUE(first_sink->wait_for(2, 15s));
    auto second_sink = std::make_shared<CountingSink>();
    const auto second = quelto::audio_start(c, second_sink, std::string("Chosen"), false);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.json()["mic_name"], "Chosen");
    // audio_start ends the old recording before it starts the new one, so by now the first sink's
    // count should be final.
    const std::size_t first_frames = first_sink->sizes().size();
    // While the new recording sends several frames, a first one still running would send too.
    ASSERT_TRUE(second_sink->wait_for(4, 30s));
    EXPECT_EQ(first_sink->sizes().size(), first_frames) << "the first recording still sends";

    const auto stopped = quelto::audio_stop(c);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(m_data.path() / quelto::app_identifier / "recordings"))
        folders.push_back(entry.path());
    // One folder for each recording: the second start must not reuse or overwrite the first one's.
    ASSERT_EQ(folders.size(), 2u);
    for (const auto& folder : folders) {
        EXPECT_TRUE(fs::exists(folder / "mic_raw.wav")) << folder;
        EXPECT_TRUE(fs::exists(folder / "mic.wav")) << folder;
    }
}

// A start waits in the sound server (here: a headphone check that blocks until the test lets
// it go). Meanwhile whoever looks at the slot gets an answer at once (a pending start counts as
// recording), and a stop that came later waits its turn and then stops what the start started.
TEST_F(AudioCommandsTest, StartBlockedInTheServerBlocksNeitherTheSlotNorTheLineOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    bool in_check = false, released = false;
    std::vector<std::string> answered; // in order
    auto c = context();
    // The start calls this while it holds its turn and before it fills the slot, which is the
    // moment the test wants to look at. The time limit lets the threads end even if the test gives
    // up without a release.
    c.recording_services.check_headphones = [&]() -> std::optional<bool> {
        std::unique_lock lock(mutex);
        in_check = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return released; });
        return std::nullopt;
    };
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    // Both places are taken on this thread, before either worker exists, so the line's order is
    // start, then stop, whichever thread runs first.
    auto start_turn = m_recording.turns.join(true);
    auto stop_turn = m_recording.turns.join(false);
    EXPECT_TRUE(qrec::is_recording(m_recording)) << "a start on its way counts";

    // Declared before the thread that writes it: a jthread joins when it is destroyed, and locals
    // go in reverse order, so the variable is still there even when an assertion leaves the test
    // early.
    quelto::CommandAnswer stopped = quelto::CommandAnswer::null();
    // Joined first, run first: the stop's thread is started before the start's.
    std::jthread stopper([&] {
        // The stop uses a context of its own, because the starter's thread is using the other one
        // at the same time.
        auto cs = context();
        stopped = quelto::audio_stop(cs, std::move(stop_turn));
        std::lock_guard lock(mutex);
        answered.push_back("stop");
        changed.notify_all();
    });
    quelto::CommandAnswer started = quelto::CommandAnswer::null();
    std::jthread starter([&] {
        started = quelto::audio_start(c, std::make_shared<CountingSink>(), std::nullopt, false, std::move(start_turn));
        std::lock_guard lock(mutex);
        answered.push_back("start");
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // From here on the start is known to be inside the check. A stop that had ignored the line
        // would have found an empty slot and could already have put its entry in the list.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return in_check; })) << "the start never asked";
        EXPECT_TRUE(answered.empty()) << "the stop ran before the start";
    }

    // The slot and is_recording answer while the start waits.
    auto looked = std::async(std::launch::async, [&] {
        // Asked on another thread, so that a slot which blocks shows up as a timeout and not as a
        // test that hangs.
        const bool recording = qrec::is_recording(m_recording);
        const bool empty = m_recording.recording.copy() == nullptr;
        return std::pair{recording, empty};
    });
    const bool answered_meanwhile = looked.wait_for(30s) == std::future_status::ready;
    // Released before the assertion: the future from std::async waits for its task when it is
    // destroyed, so leaving the test earlier could wait on a start that nobody lets go.
    release();
    ASSERT_TRUE(answered_meanwhile) << "is_recording waited for the start";
    // The pair is true and true: the pending start already counts as recording, while the slot
    // itself still holds no recording.
    EXPECT_EQ(looked.get(), (std::pair{true, true}));

    // The joins come before the results are read, since the threads write them without a lock.
    starter.join();
    stopper.join();
    ASSERT_TRUE(started.ok()) << started.failure_text();
    ASSERT_EQ(answered, (std::vector<std::string>{"start", "stop"}));
    ASSERT_TRUE(stopped.ok());
    // An object is a report; null would mean that the stop ran on an empty slot, ahead of the
    // start.
    EXPECT_TRUE(stopped.json().is_object()) << "the stop found no recording: " << stopped.json();
    EXPECT_FALSE(qrec::is_recording(m_recording));
}

TEST_F(AudioCommandsTest, DevicesListTheTestMicrophoneWithoutMonitors) {
    const auto answer = quelto::audio_devices();
    ASSERT_TRUE(answer.ok());
    const Json& json = answer.json();
    EXPECT_EQ(json.begin().key(), "default");
    EXPECT_EQ(json["default"], "TestMic");
    std::vector<std::string> mics = json["mics"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(mics.begin(), mics.end(), "TestMic"), mics.end());
    // PulseAudio also lists a monitor source for each output, which records what is being played;
    // such a source is no microphone and must not be offered as one.
    for (const auto& mic : mics) EXPECT_EQ(mic.find("Monitor"), std::string::npos) << mic;
}

// No audio server (libpulse finds none) and an ALSA configuration with plugin definitions:
// the list holds the microphones only.
TEST(AudioDevicesWithoutServer, ListOnlyMicrophones) {
    // The rig stays alive to the end of the test, so the query and the checks run under its
    // configuration. The test does without the fixture, which requires a PulseAudio server.
    audio_testing::AlsaRig rig(audio_testing::AlsaRig::plugin_config());
    const auto answer = quelto::audio_devices();
    ASSERT_TRUE(answer.ok());
    const Json& json = answer.json();
    const auto mics = json["mics"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(mics.begin(), mics.end(), "Test Mic"), mics.end());
    EXPECT_NE(std::find(mics.begin(), mics.end(), "Test Alias Mic"), mics.end());
    // These are descriptions of ALSA plugins, which convert, route or discard sound and are no
    // devices to record from. Some are made up by the rig, others are the usual ones.
    for (const char* plugin : {"Test Rate Converter Plugin", "Test Bridge To A Sound Server", "Test Upmix Plugin",
                               "JACK Audio Connection Kit", "Rate Converter Plugin Using Libav/FFmpeg Library",
                               "PulseAudio Sound Server", "Open Sound System",
                               "Discard all samples (playback) or generate zero samples (capture)"})
        EXPECT_EQ(std::find(mics.begin(), mics.end(), plugin), mics.end()) << plugin;
    // Without a server the name of the default is not fixed, so only its presence is checked.
    EXPECT_FALSE(json["default"].get<std::string>().empty());
}

TEST_F(AudioCommandsTest, PermissionsAndRoomUnheard) {
    // The word comes from a child process: the check at the top of the tests prints the probe's
    // output there and exits.
    EXPECT_EQ(quelto::audio_permissions().json().dump(), R"({"system_audio":"granted"})");
    EXPECT_EQ(quelto::audio_room_unheard().json().dump(), "[]");
    EXPECT_TRUE(quelto::audio_request_permission("microphone").json().is_null());
    EXPECT_TRUE(quelto::audio_request_permission("system_audio").json().is_null());
}

struct UnknownKind {
    const char* name;
    const char* kind;
};
// GoogleTest finds this by argument lookup and prints the case's name; otherwise a failure would
// show the raw bytes of the two pointers.
void PrintTo(const UnknownKind& k, std::ostream* os) { *os << k.name; }
class UnknownPermission : public ::testing::TestWithParam<UnknownKind> {};

TEST_P(UnknownPermission, FailsWithTheKindNamed) {
    const auto answer = quelto::audio_request_permission(GetParam().kind);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.failure_text(), std::string("unknown permission ") + GetParam().kind);
}

// Near misses of the two known kinds, by a capital or a blank for the underscore, show that the
// match is exact. The empty kind leaves the bare prefix with its trailing blank. Test names allow
// no blanks, so each case has a name apart from its kind.
INSTANTIATE_TEST_SUITE_P(Kinds, UnknownPermission,
                         ::testing::Values(UnknownKind{"Accessibility", "accessibility"},
                                           UnknownKind{"CapitalM", "Microphone"},
                                           UnknownKind{"Blank", "system audio"}, UnknownKind{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty report must give a share of 0.0 even though it has no frames to divide by. With 1 of 4
// frames gated the share is 0.25. The byte ff cannot occur in UTF-8, so it comes out as the
// replacement character, the bytes ef bf bd.
TEST(AudioStopAnswer, EmptyReportAndForeignBytes) {
    quelto_audio::RecordingReport report;
    EXPECT_EQ(quelto::stop_answer(report).dump(), R"({"seconds":0.0,"gated_share":0.0,"backup_dir":null,"error":null})");
    report.backup_dir = fs::path("/tmp/rec\xff") / "1";
    report.error = "capture stream ended";
    report.frames_total = 4;
    report.frames_gated = 1;
    report.seconds = 1.5;
    EXPECT_EQ(quelto::stop_answer(report).dump(),
              "{\"seconds\":1.5,\"gated_share\":0.25,\"backup_dir\":\"/tmp/rec\xef\xbf\xbd/1\",\"error\":\"capture "
              "stream ended\"}");
}

} // namespace
