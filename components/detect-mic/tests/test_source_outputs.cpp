/*
 * Checks the one-time listing of recording applications, and the errors it gives, against a
 * private PulseAudio server. The fixture starts the server and points this process at it;
 * recordings are then opened as child processes or within the test itself, and the listing is
 * called directly. Streams come and go a little later than the call that causes it, so
 * `list_until` repeats the listing where a single one could be too early. The last tests stall the
 * server at different moments or leave it out, and check which error comes back.
 */
#include "detect_mic/detail/enumeration.h"
#include "detect_mic/source_outputs.h"
#include "mic_rig.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pulse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using detect_mic::InstalledApp;
using detect_mic::MicDetectorError;
using namespace std::chrono_literals;

class SourceOutputs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pulse.ready()) << m_pulse.log(); }

    // Lists until the result equals `expected` (streams take a moment to appear); gives the
    // last result.
    std::vector<InstalledApp> list_until(const std::vector<InstalledApp>& expected) {
        // A failed listing is tried again and leaves `last` as it was. Running out of time is not
        // reported here; the caller's comparison then shows how the last result differs.
        std::vector<InstalledApp> last;
        testkit::wait_until([&] {
            auto listed = detect_mic::list_mic_source_outputs();
            if (!listed) return false;
            last = *listed;
            return last == expected;
        }, 30s);
        return last;
    }

    // `m_server` takes its address from `m_pulse`, so the server has to be declared first.
    audio_testing::PrivatePulse m_pulse{audio_testing::rig_devices()};
    audio_testing::ScopedPulseServer m_server{m_pulse.server()};
};

TEST_F(SourceOutputs, NoStreamsGiveAnEmptyList) {
    // The microphone's own remap stream carries no application properties.
    auto listed = detect_mic::list_mic_source_outputs();
    // The error is printed on failure, and the fatal check keeps the next line from reading a
    // result that is not there.
    ASSERT_TRUE(listed) << detect_mic::debug_text(listed.error());
    EXPECT_EQ(*listed, std::vector<InstalledApp>{});
}

TEST_F(SourceOutputs, OneEntryPerProgramOrderedByNameAndOwnEditionsLeftOut) {
    // The children live as long as this vector, so every recording below is still running when the
    // list is taken.
    std::vector<std::unique_ptr<testkit::Child>> streams;
    const std::string s = m_pulse.server();
    streams.push_back(mic_rig::parecord(s, "zoom", "Zoom"));
    streams.push_back(mic_rig::parecord(s, "rec-b", "Recorder"));
    streams.push_back(mic_rig::parecord(s, "rec-a", "Recorder"));
    streams.push_back(mic_rig::parecord(s, "quiet", ""));                  // empty name: left out
    streams.push_back(mic_rig::parecord(s, "tool", "dovrane nightly"));     // own edition by name
    streams.push_back(mic_rig::parecord(s, "COM.DOVRANE.DEV", "x"));        // own edition by id
    streams.push_back(mic_rig::parecord(s, "nightly", "dovrane-nightly-x")); // only begins like one
    // The order is by name and sensitive to case: "Z" (0x5A) sorts before "d" (0x64), which puts
    // the lowercase name last. The equal names are settled by id, "rec-a" before "rec-b".
    const std::vector<InstalledApp> expected{
        {"rec-a", "Recorder"}, {"rec-b", "Recorder"}, {"zoom", "Zoom"}, {"nightly", "dovrane-nightly-x"}};
    EXPECT_EQ(list_until(expected), expected);

    // A second stream of the same program: still one entry, named by the first stream.
    streams.push_back(mic_rig::parecord(s, "zoom", "Zoom (second)"));
    // The expected list does not change, so a listing made too early would pass without having met
    // the second stream. This wait makes sure that the server has it.
    ASSERT_TRUE(testkit::wait_until([&] {
        return audio_testing::pactl_text({"list", "source-outputs"}, s).find("Zoom (second)") != std::string::npos;
    }, 30s));
    auto listed = detect_mic::list_mic_source_outputs();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, expected);
}

TEST_F(SourceOutputs, CorkedStreamsAreLeftOut) {
    mic_rig::TestStream stream({{"application.process.binary", "corker"}, {"application.name", "Corker"},
                                {"application.process.id", "1"}}, /*corked=*/true);
    ASSERT_TRUE(stream.ready());
    // One listing is enough here, as a ready stream already exists on the server and could be
    // found.
    auto listed = detect_mic::list_mic_source_outputs();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<InstalledApp>{});
    stream.cork(false);
    EXPECT_EQ(list_until({{"corker", "Corker"}}), (std::vector<InstalledApp>{{"corker", "Corker"}}));
    // `cork` does not wait for the server, so the change has to be polled for.
    stream.cork(true);
    EXPECT_EQ(list_until({}), std::vector<InstalledApp>{});
}

// The program's own recording is never reported; the same properties from another process are.
TEST_F(SourceOutputs, StreamsOfThisProcessAreLeftOut) {
    mic_rig::TestStream own({{"application.process.binary", "same"}, {"application.name", "Same"}});
    ASSERT_TRUE(own.ready());
    auto child = mic_rig::parecord(m_pulse.server(), "same", "Same");
    EXPECT_EQ(list_until({{"same", "Same"}}), (std::vector<InstalledApp>{{"same", "Same"}}));
    // Both streams carry the same id, so the single entry above could have come from either. With
    // the child gone and the own stream still recording, the list must become empty.
    child.reset();
    EXPECT_EQ(list_until({}), std::vector<InstalledApp>{}) << "only the child's stream counted";
}

TEST_F(SourceOutputs, ServerThatNeverAnswersTimesOutWaitingForReadiness) {
    m_pulse.hang();
    const auto begin = std::chrono::steady_clock::now();
    auto listed = detect_mic::list_mic_source_outputs();
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), MicDetectorError::operation("timed out waiting for context readiness"));
    // The lower bound shows that the error came from waiting and not from a connection refused at
    // once.
    EXPECT_GE(waited, 2s);
    std::printf("readiness time-out after %.2f s\n", std::chrono::duration<double>(waited).count());
}

TEST_F(SourceOutputs, ListThatNeverEndsTimesOutAndIsCancelled) {
    // Starts out empty, so that a hook that never ran is told apart from one that ran with false;
    // both fail the final check.
    std::optional<bool> cancelled;
    detect_mic::detail::EnumerationSeams seams;
    // The server stalls only after the connection is ready, so it is the list request that goes
    // unanswered. That is why the error differs from the one in the test above.
    seams.after_ready = [&] { m_pulse.hang(); };
    seams.after_release = [&](bool c) { cancelled = c; };
    const auto listed = detect_mic::detail::list_mic_source_outputs(seams);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), MicDetectorError::operation("timed out waiting for source-output introspection"));
    EXPECT_EQ(cancelled, true);
}

TEST(SourceOutputsWithoutServer, FailsAtOnce) {
    testkit::TempDir dir;
    audio_testing::ScopedPulseServer server("unix:" + (dir / "none").string());
    const auto listed = detect_mic::list_mic_source_outputs();
    ASSERT_FALSE(listed);
    const auto text = detect_mic::debug_text(listed.error());
    // The missing socket may be noticed in the connect call itself or while waiting for the
    // context, so either error is right.
    EXPECT_TRUE(text == "PulseConnect" || text == R"(PulseOperation("context failed before becoming ready"))") << text;
}

} // namespace
