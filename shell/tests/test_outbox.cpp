// The page outbox: bounded per stream, oldest dropped first, drops counted and reported at
// most once per interval.
#include <gtest/gtest.h>

#include "shell/detail/outbox.h"

namespace {

using namespace std::chrono_literals;
using shell::detail::DropReport;
using shell::detail::OutItem;
using shell::detail::Outbox;
using Kind = OutItem::Kind;

OutItem channel(std::uint32_t id, std::string data) { return {Kind::channel, id, true, std::move(data)}; }
OutItem event(std::uint32_t listener, std::string data) { return {Kind::event, listener, false, std::move(data)}; }

std::vector<std::string> texts(const std::vector<OutItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.data);
    return out;
}

TEST(Outbox, KeepsPushOrderAcrossStreams) {
    Outbox box;
    box.push(channel(1, "c1-a"));
    box.push(event(7, "e7-a"));
    box.push(channel(2, "c2-a"));
    box.push(channel(1, "c1-b"));
    box.push(event(7, "e7-b"));
    EXPECT_EQ(box.size(), 5u);
    EXPECT_EQ(box.queued_bytes(), 20u);
    auto items = box.take();
    EXPECT_EQ(texts(items), (std::vector<std::string>{"c1-a", "e7-a", "c2-a", "c1-b", "e7-b"}));
    EXPECT_EQ(items[1].kind, Kind::event);
    EXPECT_EQ(items[1].id, 7u);
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(box.queued_bytes(), 0u);
    EXPECT_EQ(box.dropped_total(), 0u);
    EXPECT_FALSE(box.next_report_at());
}

TEST(Outbox, AFloodDropsOnlyItsOwnOldest) {
    Outbox box({3, 1 << 20});
    box.push(event(9, "keep-event"));
    box.push(channel(5, "other-0"));
    for (int i = 0; i < 10; ++i) box.push(channel(1, "flood-" + std::to_string(i)));
    box.push(channel(5, "other-1"));
    EXPECT_EQ(box.dropped_total(), 7u);
    EXPECT_EQ(texts(box.take()),
              (std::vector<std::string>{"keep-event", "other-0", "flood-7", "flood-8", "flood-9", "other-1"}));
}

TEST(Outbox, ByteLimitDropsOldestButKeepsTheNewestEvenWhenItAloneIsTooBig) {
    Outbox box({100, 10});
    box.push(channel(1, "aaaa"));
    box.push(channel(1, "bbbb"));
    box.push(channel(1, "cccc")); // 12 bytes: "aaaa" goes
    EXPECT_EQ(box.dropped_total(), 1u);
    EXPECT_EQ(box.queued_bytes(), 8u);
    box.push(channel(1, std::string(50, 'x'))); // over the limit alone: everything older goes
    EXPECT_EQ(box.dropped_total(), 3u);
    EXPECT_EQ(box.size(), 1u);
    EXPECT_EQ(box.queued_bytes(), 50u);
    EXPECT_EQ(texts(box.take()), std::vector<std::string>{std::string(50, 'x')});
}

TEST(Outbox, ClearDropsTheQueueWithoutCountingIt) {
    Outbox box({2, 1 << 20});
    for (int i = 0; i < 5; ++i) box.push(channel(1, "x"));
    box.clear();
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(box.dropped_total(), 3u);
    // The drops before the page went away are still reported.
    auto reports = box.take_drop_reports(Outbox::Clock::now());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, 3u);
}

TEST(Outbox, DropsAreReportedPerStreamAtMostOncePerInterval) {
    Outbox box({1, 1 << 20});
    const auto t0 = Outbox::Clock::now();
    box.push(channel(1, "a"));
    box.push(channel(1, "b"));
    box.push(event(4, "x"));
    box.push(event(4, "y"));
    box.push(event(4, "z"));
    // The first drop after a quiet time is reported at once.
    ASSERT_TRUE(box.next_report_at());
    EXPECT_LE(*box.next_report_at(), t0);
    auto first = box.take_drop_reports(t0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].kind, Kind::channel);
    EXPECT_EQ(first[0].id, 1u);
    EXPECT_EQ(first[0].count, 1u);
    EXPECT_EQ(first[1].kind, Kind::event);
    EXPECT_EQ(first[1].id, 4u);
    EXPECT_EQ(first[1].count, 2u);
    EXPECT_FALSE(box.next_report_at());

    // Further drops within the interval wait for its end, and add up.
    for (int i = 0; i < 5; ++i) box.push(channel(1, "c"));
    EXPECT_EQ(box.next_report_at(), t0 + 1s);
    EXPECT_TRUE(box.take_drop_reports(t0 + 500ms).empty());
    for (int i = 0; i < 5; ++i) box.push(channel(1, "d"));
    EXPECT_TRUE(box.take_drop_reports(t0 + 999ms).empty());
    auto second = box.take_drop_reports(t0 + 1s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].count, 10u);
    EXPECT_EQ(box.dropped_total(), 13u);

    // Nothing pending: nothing to report, whenever asked.
    EXPECT_TRUE(box.take_drop_reports(t0 + 10s).empty());
    EXPECT_TRUE(box.take_final_drop_reports().empty());
    // After a quiet interval the next drop is due at once again.
    box.push(channel(1, "e"));
    EXPECT_LE(*box.next_report_at(), t0 + 10s);
    EXPECT_EQ(box.take_drop_reports(t0 + 10s).at(0).count, 1u);

    // The last words of an outbox (its window goes) need not wait for the interval.
    box.push(channel(1, "f"));
    EXPECT_TRUE(box.take_drop_reports(t0 + 10s + 1ms).empty());
    auto last = box.take_final_drop_reports();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].count, 1u);
    EXPECT_FALSE(box.next_report_at());
}

TEST(Outbox, DefaultLimitsHoldHalfAMinuteOfRecordingFrames) {
    Outbox box;
    const std::string frame(7680, '\x7f');
    // 30 s of frames every 120 ms.
    for (int i = 0; i < 250; ++i) box.push(channel(1, frame));
    EXPECT_EQ(box.dropped_total(), 0u);
    // A page that never pulls again: memory stays at the bound.
    for (int i = 0; i < 10'000; ++i) box.push(channel(1, frame));
    EXPECT_EQ(box.size(), shell::detail::default_outbox_limits.items);
    EXPECT_LE(box.queued_bytes(), shell::detail::default_outbox_limits.bytes);
    EXPECT_EQ(box.dropped_total(), 10'250u - shell::detail::default_outbox_limits.items);
}

} // namespace
