#include "audio_utils/playback.h"

#include "audio_testing/alsa_rig.h"
#include "log/log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Sink inputs on the rig's server, one "index sink client driver spec" line each.
std::vector<std::string> sink_inputs() {
    auto r = testkit::run({"pactl", "list", "short", "sink-inputs"});
    std::vector<std::string> lines;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string sink_index(const std::string& name) {
    auto r = testkit::run({"pactl", "list", "short", "sinks"});
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == name)
            return line.substr(0, tab);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return {};
}

// The rig's server lists a stream a moment after it opens or closes.
bool eventually(const std::function<bool()>& ready) { return testkit::wait_until(ready, 30s); }

} // namespace

TEST(SilentPlayback, NullAndDummyDevicesAreRecognised) {
    using audio_utils::AlsaDevice;
    using audio_utils::Direction;
    EXPECT_TRUE(audio_utils::is_null_or_dummy_output(AlsaDevice("null", std::nullopt, Direction::Both)));
    EXPECT_TRUE(audio_utils::is_null_or_dummy_output(AlsaDevice("x", std::string(" dummy, output"), Direction::Both)));
    EXPECT_TRUE(audio_utils::is_null_or_dummy_output(AlsaDevice("x", std::string("Card\nnull:0"), Direction::Both)));
    EXPECT_FALSE(audio_utils::is_null_or_dummy_output(AlsaDevice("Null", std::nullopt, Direction::Both)));
    EXPECT_FALSE(audio_utils::is_null_or_dummy_output(AlsaDevice("nullish", std::nullopt, Direction::Both)));
    EXPECT_FALSE(audio_utils::is_null_or_dummy_output(
        AlsaDevice("hw:0", std::string("HDA Intel\nFront speakers"), Direction::Both)));
}

TEST(SilentPlayback, ShowsAsASinkInputOfDigitalZeroUntilStopped) {
    QUELTO_REQUIRE_PULSE();
    const std::string spk = sink_index("spk");
    ASSERT_FALSE(spk.empty());
    ASSERT_TRUE(sink_inputs().empty()) << "another client plays on the rig";
    qlog::Capture log;
    auto playback = audio_utils::start_silent_playback();
    ASSERT_TRUE(eventually([] { return sink_inputs().size() == 1; })) << "no sink input appeared";
    const auto line = sink_inputs().front();
    EXPECT_NE(line.find("\t" + spk + "\t"), std::string::npos) << line;

    // The monitor of the sink the silence goes to carries only zero samples.
    auto rec = testkit::run({"timeout", "-s", "INT", "3", "parec", "-d", "spk.monitor", "--raw",
                             "--format=s16le", "--channels=1", "--rate=48000"});
    ASSERT_GT(rec.out.size(), 4800u) << rec.err;
    EXPECT_TRUE(std::all_of(rec.out.begin(), rec.out.end(), [](char c) { return c == 0; }));

    playback.stop();
    EXPECT_TRUE(eventually([] { return sink_inputs().empty(); })) << "the sink input stayed";
    EXPECT_FALSE(log.has(audio_utils::playback_list_failed));
    playback.stop(); // after the end: ignored
}

TEST(SilentPlayback, DroppingTheHandleEndsThePlayback) {
    QUELTO_REQUIRE_PULSE();
    ASSERT_TRUE(sink_inputs().empty()) << "another client plays on the rig";
    {
        auto playback = audio_utils::start_silent_playback();
        ASSERT_TRUE(eventually([] { return sink_inputs().size() == 1; }));
    }
    EXPECT_TRUE(eventually([] { return sink_inputs().empty(); }));
}

TEST(SilentPlayback, StopBeforeTheOutputOpenedStillEnds) {
    QUELTO_REQUIRE_PULSE();
    ASSERT_TRUE(sink_inputs().empty()) << "another client plays on the rig";
    // The playback's thread body, run here so that its end can be seen: stopped before it
    // opened anything, it ends, and what it may have opened for a moment does not stay.
    auto [tx, rx] = qrt::unbounded_channel<std::monostate>();
    audio_utils::SilentPlayback playback(std::move(tx));
    playback.stop();
    std::thread body(audio_utils::play_on_default_output, std::move(rx));
    body.join();
    EXPECT_TRUE(eventually([] { return sink_inputs().empty(); }));
}

TEST(SilentPlayback, WithoutAnyUsableOutputTheThreadEndsQuietly) {
    // No sound server and no card: the default output cannot open and the only listed output is
    // the null device, which is skipped.
    audio_testing::AlsaRig rig({}, /*with_mic=*/false);
    qlog::Capture log;
    auto [tx, rx] = qrt::unbounded_channel<std::monostate>();
    std::thread body(audio_utils::play_on_default_output, std::move(rx));
    // The body returns by itself without a stop.
    body.join();
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(tx.is_closed());
}
