// The sink choice against the rig's PulseAudio: "spk" is the default sink, a second null sink
// comes and goes with each test; other programs are paplay children, this process's own
// streams are made in-process.
#include "audio_speaker/sink_choice.h"

#include "log/log.h"
#include "audio_mic/pulse_capture.h"
#include "audio_speaker/pulse_monitor.h"
#include "speaker_test_support.h"

#include <gtest/gtest.h>

using namespace audio_actual;
using namespace std::chrono_literals;
using speaker_test::OwnStream;

namespace {

// Queries the sink choice over one started PulseAudio connection that every test opens anew. SetUp
// adds the sink "other", brings the connection to ready and makes a tone file; play_to then starts
// paplay children and waits until the server lists them, so a query made afterwards sees their
// streams. The tests compare the chosen sink, its monitor and the follow event with what is
// playing and what is the default. TearDown drops the players before it closes the connection.
class SinkChoice : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_PULSE();
        m_other.emplace(audio_testing::null_sink("other", "device.description=OtherSink"));
        ASSERT_TRUE(m_other->loaded());
        auto created = audio_utils::PulseConnection::create("sink-choice-test");
        ASSERT_TRUE(created);
        m_conn.emplace(std::move(*created));
        ASSERT_EQ(m_conn->connect(), 0);
        ASSERT_EQ(m_conn->start(), 0);
        // The sense flips here: the two calls before return 0 on success, while this one yields a
        // value that tests true when the context did not become ready.
        ASSERT_FALSE(wait_context_ready(*m_conn));
        m_tone = mic_test::make_tone(m_dir, 60, 1000);
    }
    void TearDown() override {
        m_players.clear();
        if (m_conn) m_conn->close();
    }

    // Another program playing to `sink`.
    void play_to(const std::string& sink) {
        m_players.push_back(mic_test::background({"paplay", "-d", sink, m_tone}));
        // All players so far must be listed, so a second call waits for two rows and cannot be
        // satisfied by the first player's stream.
        const std::size_t expected = m_players.size();
        ASSERT_TRUE(testkit::wait_until([&] {
            auto out = audio_testing::pactl_out({"list", "short", "sink-inputs"});
            // Rows are newlines plus one for non-empty text: two rows with one newline between
            // them give 2, and empty text gives 0.
            return std::size_t(std::count(out.begin(), out.end(), '\n') + (out.empty() ? 0 : 1)) >= expected;
        }, 30s));
    }

    // Declared first, so it is destroyed last, after the players that read the tone file inside
    // it.
    testkit::TempDir m_dir;
    std::string m_tone;
    audio_testing::DefaultsGuard m_defaults;
    std::optional<audio_testing::LoadedModule> m_other;
    std::optional<audio_utils::PulseConnection> m_conn;
    std::vector<std::unique_ptr<testkit::Child>> m_players;
};

// "spk" is the default here, yet the query does not fall back to it; that fallback belongs to
// resolve_monitor_source.
TEST_F(SinkChoice, NothingPlayingChoosesNothing) {
    EXPECT_EQ(follow_active_sink(*m_conn), std::nullopt);
}

TEST_F(SinkChoice, DefaultSinkWinsWithoutTheFollowEvent) {
    // "other" starts first, so picking the earliest stream would give the wrong sink.
    play_to("other");
    play_to("spk");
    qlog::Capture log;
    auto chosen = follow_active_sink(*m_conn);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "spk");
    EXPECT_EQ(chosen->monitor_source, "spk.monitor");
    EXPECT_FALSE(log.has(ev_following_active_sink));
}

TEST_F(SinkChoice, FollowsTheOnlyPlayingSinkAndSaysSo) {
    play_to("other");
    qlog::Capture log;
    auto chosen = follow_active_sink(*m_conn);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "other");
    EXPECT_EQ(chosen->monitor_source, "other.monitor");
    auto event = log.first(ev_following_active_sink);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "audio_actual::speaker::linux");
    EXPECT_EQ(event->field("dovrane.audio.device"), "other");
}

TEST_F(SinkChoice, OwnStreamsAndCorkedStreamsDoNotCount) {
    OwnStream own("other", std::nullopt, false);           // carries this process's id
    OwnStream corked("other", std::string("1"), true);     // another program, paused
    ASSERT_TRUE(own.ready());
    ASSERT_TRUE(corked.ready());
    EXPECT_EQ(follow_active_sink(*m_conn), std::nullopt);

    // The same kind of stream uncorked does count: the id rule alone made the difference above.
    OwnStream foreign("other", std::string("1"), false);
    ASSERT_TRUE(foreign.ready());
    auto chosen = follow_active_sink(*m_conn);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "other");
}

TEST_F(SinkChoice, DefaultSinkName) {
    EXPECT_EQ(query_default_sink_name(*m_conn), "spk");
    // The second query uses the same connection, so a remembered first answer would fail.
    audio_testing::pactl_out({"set-default-sink", "other"});
    EXPECT_EQ(query_default_sink_name(*m_conn), "other");
}

TEST_F(SinkChoice, BoundsCutTheQuestionsShort) {
    // A stream must be playing, or the empty answers below would also come from an idle server.
    play_to("other");
    // With no deadline, only the stop callback can end these queries; `past` below is the reverse,
    // an expired deadline with an empty callback.
    const SinkQueryBounds stopped{qrt::never, [] { return true; }};
    EXPECT_EQ(follow_active_sink(*m_conn, stopped), std::nullopt);
    EXPECT_EQ(query_default_sink_name(*m_conn, stopped), std::nullopt);
    const SinkQueryBounds past{std::chrono::steady_clock::now(), {}};
    EXPECT_EQ(follow_active_sink(*m_conn, past), std::nullopt);
}

TEST_F(SinkChoice, MonitorWorkerSourceFollowsThePlayingSinkElseTheDefault) {
    std::atomic<bool> keep_running{true};
    EXPECT_EQ(resolve_monitor_source(*m_conn, keep_running, qrt::never), "spk.monitor");
    audio_testing::pactl_out({"set-default-sink", "other"});
    EXPECT_EQ(resolve_monitor_source(*m_conn, keep_running, qrt::never), "other.monitor");
    // The default goes back to "spk" while only "other" plays, so "other.monitor" can now come
    // only from the playing stream.
    audio_testing::pactl_out({"set-default-sink", "spk"});
    play_to("other");
    EXPECT_EQ(resolve_monitor_source(*m_conn, keep_running, qrt::never), "other.monitor");
}

} // namespace
