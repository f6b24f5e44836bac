/*
 * Checks the countdown arithmetic and the card texts that depend on it. Each call is given its
 * time as an argument, so nothing here waits or reads a clock. A countdown is made from a card's
 * timeout, then paused, resumed and asked what is left. message_time_left turns a card and its
 * countdown into the time that card_message_text puts into words.
 */
#include "notification/countdown.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
// An hour above the zero instant, so t0 - 5s is still a positive time.
const qrt::Instant t0 = qrt::Instant{} + std::chrono::hours(1);

// "body" is what the text cases expect back when no special wording applies.
qcard::CardNotification timed(std::chrono::nanoseconds timeout) {
    qcard::CardNotification n;
    n.title = "t";
    n.message = "body";
    n.timeout = timeout;
    return n;
}

TEST(Countdown, RunsPausesResumesAndRunsOut) {
    auto c = qcard::make_countdown(timed(60s), t0);
    ASSERT_TRUE(qcard::has_countdown(c));
    EXPECT_DOUBLE_EQ(qcard::countdown_fraction(c, t0), 1.0);
    // 45 of 60 seconds are left: 0.75.
    EXPECT_DOUBLE_EQ(qcard::countdown_fraction(c, t0 + 15s), 0.75);
    // The fraction is held at 1.0 instead of growing to 65/60.
    EXPECT_DOUBLE_EQ(qcard::countdown_fraction(c, t0 - 5s), 1.0); // a clock behind the start
    // Hovered from second 10 to second 40: it runs out at second 90, not before.
    qcard::pause_countdown(c, t0 + 10s);
    EXPECT_EQ(qcard::countdown_remaining(c, t0 + 39s), 50s);
    EXPECT_FALSE(qcard::countdown_ran_out(c, t0 + 500s)); // paused never runs out
    qcard::pause_countdown(c, t0 + 20s);                   // pausing twice changes nothing
    EXPECT_EQ(qcard::countdown_remaining(c, t0 + 20s), 50s);
    // 50 s were left at the pause, so the new end is 40 + 50 = 90.
    qcard::resume_countdown(c, t0 + 40s);
    EXPECT_FALSE(qcard::countdown_ran_out(c, t0 + 90s - 1ms));
    EXPECT_TRUE(qcard::countdown_ran_out(c, t0 + 90s));
    // Ten seconds past the end reads as zero, not as a negative time.
    EXPECT_EQ(qcard::countdown_remaining(c, t0 + 100s), 0s);
    EXPECT_DOUBLE_EQ(qcard::countdown_fraction(c, t0 + 100s), 0.0);
}

TEST(Countdown, ZeroOrAbsentTimeoutCountsNothing) {
    // A timeout of zero and no timeout at all must behave alike.
    for (auto n : {timed(0s), qcard::CardNotification{}}) {
        auto c = qcard::make_countdown(n, t0);
        EXPECT_FALSE(qcard::has_countdown(c));
        EXPECT_FALSE(qcard::countdown_ran_out(c, t0 + 1000s));
        EXPECT_DOUBLE_EQ(qcard::countdown_fraction(c, t0), 0.0);
    }
    auto c = qcard::make_countdown(timed(0s), t0);
    // Resuming must not give a start time to a countdown that has nothing to count.
    qcard::resume_countdown(c, t0);
    EXPECT_FALSE(c.started_at);
}

struct MessageCase {
    const char* label;
    bool destructive;
    std::optional<std::string> action;
    std::chrono::nanoseconds timeout;
    // Handed to the text as it is, not derived from the timeout, so a row can pair a 60 s timeout
    // with 1500 ms left.
    std::optional<qrt::Duration> left;
    std::string expected;
};
// GoogleTest finds this by argument lookup and names a failing row by its label instead of dumping
// its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }
class MessageText : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageText, Reads) {
    auto& p = GetParam();
    auto n = timed(p.timeout);
    n.destructive = p.destructive;
    n.action_label = p.action;
    EXPECT_EQ(qcard::card_message_text(n, p.left), p.expected);
}

// The stop wording needs a destructive card, the exact caption "Stop" and a timeout above zero.
// The last four rows each break one of these and get the plain message. Seconds are rounded up, so
// 1500 ms reads as 2, and a missing time reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageText,
    ::testing::Values(
        MessageCase{"stop full", true, "Stop", 60s, 60s, "Dovrane will stop listening in 60 seconds."},
        MessageCase{"stop rounds up", true, "Stop", 60s, 1500ms, "Dovrane will stop listening in 2 seconds."},
        MessageCase{"stop one second", true, "Stop", 60s, 1s, "Dovrane will stop listening in 1 seconds."},
        MessageCase{"stop without time", true, "Stop", 60s, std::nullopt, "Dovrane will stop listening in 0 seconds."},
        MessageCase{"other caption", true, "Finish now", 60s, 60s, "body"},
        MessageCase{"not destructive", false, "Stop", 60s, 60s, "body"},
        MessageCase{"no timeout", true, "Stop", 0s, 60s, "body"},
        MessageCase{"no caption", true, std::nullopt, 60s, 60s, "body"}));

TEST(MessageText, StartTimes) {
    qcard::CardNotification n;
    n.message = "body";
    n.starts_at = 1000;
    // An empty countdown: the minutes below come from starts_at and the Unix time alone.
    const qcard::Countdown none;
    auto text_at = [&](std::int64_t unix_now) {
        return qcard::card_message_text(n, qcard::message_time_left(n, none, t0, unix_now));
    };
    // Minutes round up: 30 s and 60 s left both read as 1, and 61 s as 2.
    EXPECT_EQ(text_at(1000 - 30), "Starting in 1 minute");
    EXPECT_EQ(text_at(1000 - 60), "Starting in 1 minute");
    EXPECT_EQ(text_at(1000 - 61), "Starting in 2 minutes");
    EXPECT_EQ(text_at(1000), "Started");
    EXPECT_EQ(text_at(1100), "Started");
    // 245 s is 4 minutes and 5 seconds, and the seconds are padded to two digits.
    EXPECT_EQ(qcard::begins_text(1000, 1000 - 245), "Begins in 4:05");
    EXPECT_EQ(qcard::begins_text(1000, 1000 - 1), "Begins in 0:01");
    EXPECT_EQ(qcard::begins_text(1000, 1000), "Started");
    // A start is long past from 300 s on, that second included.
    EXPECT_FALSE(qcard::start_long_past(1000, 1299));
    EXPECT_TRUE(qcard::start_long_past(1000, 1300));
    // Adding 300 s to max - 10 would overflow. The limit stops at max instead, so max - 1 is still
    // before it and max reaches it.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(qcard::start_long_past(max - 10, max - 1)); // the sum saturates
    EXPECT_TRUE(qcard::start_long_past(max - 10, max));
}

TEST(MessageText, StopCardCountsDownWithItsCountdown) {
    auto n = timed(60s);
    n.destructive = true;
    n.action_label = "Stop";
    auto c = qcard::make_countdown(n, t0);
    // 60 - 10.5 leaves 49.5 s, rounded up to 50. The card has no start time, so the Unix time can
    // be 0.
    EXPECT_EQ(qcard::card_message_text(n, qcard::message_time_left(n, c, t0 + 10500ms, 0)),
              "Dovrane will stop listening in 50 seconds.");
    // The countdown still runs, but this caption's text shows no time, so none is given.
    n.action_label = "Finish now";
    EXPECT_FALSE(qcard::message_time_left(n, c, t0, 0));
}

} // namespace
