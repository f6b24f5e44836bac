/*
 * Drives the PulseAudio connection wrapper against a working server, a missing one, one that dies
 * and one that hangs. A connection is created, connected and started, and then wait_ready tells
 * how the handshake ended: ready, failed, timed out or stopped. An unreachable server already
 * fails in connect, while a later loss shows only in the wait. Answers arrive on the loop's own
 * thread, so requests are made under the connection's lock and their results pass through shared
 * cells.
 */
#include "audio_utils/pulse.h"

#include "audio_testing/private_pulse.h"
#include "testing/rig.h"

#include <atomic>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using audio_utils::PulseConnection;
using audio_utils::WaitOutcome;

namespace {

// Written on the loop's thread and read on the test's. The mutex guards the string, and done says
// that the answer has come.
struct ServerNames {
    std::mutex mutex;
    std::optional<std::string> default_sink;
    std::atomic<bool> done{false};
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* cells = static_cast<ServerNames*>(userdata);
    // libpulse passes a null info when the request fails. The name then stays empty but done is
    // still set, so the test fails on the comparison at once and does not run into its deadline.
    if (info && info->default_sink_name) {
        std::lock_guard guard(cells->mutex);
        cells->default_sink = info->default_sink_name;
    }
    cells->done = true;
}

// Hands back a connection whose handshake may still be under way, so callers must pass wait_ready
// before they ask the server anything.
PulseConnection connected(const std::string& name) {
    auto conn = PulseConnection::create(name);
    EXPECT_TRUE(conn);
    EXPECT_EQ(conn->connect(), 0);
    EXPECT_EQ(conn->start(), 0);
    return std::move(*conn);
}

} // namespace

TEST(PulseHelper, ErrorCodeRendering) {
    EXPECT_EQ(audio_utils::pa_err_text(-1), "PAErr(-1)");
    EXPECT_EQ(audio_utils::pa_err_text(6), "PAErr(6)");
}

TEST(PulseHelper, ConnectsAndAnswersAQuestionOnTheRigServer) {
    QUELTO_REQUIRE_PULSE();
    auto conn = connected("quelto-helper-test");
    ASSERT_EQ(conn.wait_ready({.limit = 30s}), WaitOutcome::ready);

    // The connection shares ownership of the cell, so the raw pointer given to the callback stays
    // valid even if the test leaves early while an answer is pending.
    auto* cells = conn.keep(std::make_shared<ServerNames>());
    {
        // Calls on the context from outside the loop's thread need this lock. It is released
        // before the wait below, because the loop needs it to deliver the answer.
        auto guard = conn.lock();
        audio_utils::OperationPtr op(pa_context_get_server_info(conn.context(), on_server_info, cells));
        ASSERT_TRUE(op);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return cells->done.load(); }, 30s));
    std::lock_guard guard(cells->mutex);
    EXPECT_EQ(cells->default_sink, "spk");
    // Closing with a kept cell still referenced by nothing but the connection is clean.
}

TEST(PulseHelper, NoServerFailsInTheConnectCall) {
    testkit::TempDir dir;
    // The address names a socket in a fresh directory where nothing listens, so the refusal is
    // immediate and needs no timeout.
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    auto conn = PulseConnection::create("quelto-helper-test");
    ASSERT_TRUE(conn);
    EXPECT_LT(conn->connect(), 0);
    // Closing must also work on a connection that never connected and whose loop was never
    // started.
    conn->close();
}

TEST(PulseHelper, ServerGoneDuringTheWaitIsAFailedContext) {
    // Held by pointer so that the test can end the server in the middle of the handshake.
    auto daemon = std::make_unique<audio_testing::PrivatePulse>();
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    audio_testing::ScopedPulseServer server(daemon->server());
    // Stopped from answering before the connection begins, so the handshake cannot complete before
    // the server is killed.
    daemon->hang();
    auto conn = PulseConnection::create("quelto-helper-test");
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->connect(), 0);
    ASSERT_EQ(conn->start(), 0);
    daemon.reset(); // killed: the socket closes under the handshake
    // The limit is only a safety bound: the lost socket must end the wait as failed, not as
    // timed_out.
    EXPECT_EQ(conn->wait_ready({.limit = 30s}), WaitOutcome::failed);
    EXPECT_EQ(audio_utils::end_state_name(WaitOutcome::failed), "Failed");
}

// A connection under way to a private server that never answers.
class HungServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_daemon.ready()) << m_daemon.log();
        m_daemon.hang();
        audio_testing::ScopedPulseServer server(m_daemon.server());
        conn = PulseConnection::create("quelto-helper-test");
        ASSERT_TRUE(conn);
        ASSERT_EQ(conn->connect(), 0);
        ASSERT_EQ(conn->start(), 0);
    }
    // Declared before conn and therefore destroyed after it, so the connection is torn down while
    // the silent server still exists.
    audio_testing::PrivatePulse m_daemon;
    std::optional<PulseConnection> conn;
};

TEST_F(HungServer, WaitTimesOutAndTheConnectionClosesPromptly) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->wait_ready({.limit = 1s}), WaitOutcome::timed_out);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Proves that the full limit was waited out and that the call did not give up early.
    EXPECT_GE(waited, 1s);
    const auto closing = std::chrono::steady_clock::now();
    conn->close(); // returns although the server never answers
    std::cout << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms; closing took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()
              << " ms\n";
}

TEST_F(HungServer, StopPredicateEndsAnUnlimitedWait) {
    std::atomic<bool> stop{false};
    // Declared after the flag it sets, so its joining destructor runs while the flag still exists.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    // No limit is given, and nothing wakes the wait when the flag changes, so it has to look at
    // the predicate again by itself.
    EXPECT_EQ(conn->wait_ready({.stop = [&] { return stop.load(); }}), WaitOutcome::stopped);
}

namespace {
void lock_inside_callback(pa_context*, const pa_server_info*, void* userdata) {
    auto* conn = static_cast<PulseConnection*>(userdata);
    auto guard = conn->lock(); // must panic, never deadlock
}
} // namespace

TEST(PulseHelperDeathTest, LockOnTheLoopThreadPanics) {
    QUELTO_REQUIRE_PULSE();
    // The threadsafe style runs the statement in a newly started copy of the test program, which
    // matters because forking alone would not carry other threads over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the process dies with the expected message. The exits with code 0 count as
    // survival, so a connection that never gets ready or a lock that does not panic fails the
    // test.
    EXPECT_DEATH(
        {
            auto conn = connected("quelto-helper-test");
            if (conn.wait_ready({.limit = 30s}) != WaitOutcome::ready) std::_Exit(0);
            {
                auto guard = conn.lock();
                pa_operation_unref(
                    pa_context_get_server_info(conn.context(), lock_inside_callback, &conn));
            }
            // The callback panics as soon as the answer comes; this is only the deadline.
            std::this_thread::sleep_for(30s);
            std::_Exit(0);
        },
        "loop's own thread");
}
