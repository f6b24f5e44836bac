/*
 * Checks which cards are let through, and how the component passes show and dismiss work to its
 * window callbacks. The CardAdmission tests move a manual clock by hand, so the time limits are
 * met exactly and without waiting. The CardComponent tests take the default main context on the
 * test thread, run it until nothing is ready, and compare the list that the callbacks filled. That
 * list is declared before the component in each test, because the callbacks hold it by reference.
 */
#include "notification/component.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace {

using namespace std::chrono_literals;

// Builds the stored value and also the expected one, so the tests compare whole contexts.
qcard::CardContext context(std::uint8_t kind, std::string text) {
    qcard::CardContext c;
    c.kind = kind;
    c.text = std::move(text);
    return c;
}

// Without a context argument the card still has an id, and it still takes a context slot once
// admitted.
qcard::CardNotification card(std::string id, std::optional<qcard::CardContext> context = {}) {
    qcard::CardNotification n;
    n.id = std::move(id);
    n.title = "t";
    n.context = std::move(context);
    return n;
}

TEST(CardAdmission, RepeatWithinAMinuteIsSkippedWithItsAge) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    qlog::Capture log;
    EXPECT_TRUE(a.admit(card("c")));
    clock.advance(10s);
    EXPECT_FALSE(a.admit(card("c")));
    auto skipped = log.first("skipping_notification");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->level, qlog::Level::info);
    EXPECT_EQ(skipped->target, "notification");
    EXPECT_EQ(skipped->field("key"), "c");
    EXPECT_EQ(skipped->field("duration"), "10s");
    // 10 s + 50 s lands exactly on the limit, so a repeat is let through at 60 s, not first after
    // it.
    clock.advance(50s); // 60 s after the accepted show
    EXPECT_TRUE(a.admit(card("c")));
}

TEST(CardAdmission, SkippedShowDoesNotRefreshTheTime) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    std::vector<bool> shown;
    // The try at 70 s is 20 s after the skipped one but 70 s after the shown one. If a skip
    // renewed the time, the last answer would be false.
    for (auto at : {0s, 50s, 70s}) {
        // Each time is absolute, counted from one base. Plain advance() calls with the same values
        // would add up to 0, 50 and 120 s and miss the case.
        clock.advance_to(qrt::Instant{} + std::chrono::hours(1000) + at);
        shown.push_back(a.admit(card("c")));
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, false, true}));
}

TEST(CardAdmission, CardWithoutIdIsAlwaysShownAndStoresNothing) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    qcard::CardNotification n;
    n.title = "t";
    EXPECT_TRUE(a.admit(n));
    // The clock has not moved, so a card with an id would be skipped here.
    EXPECT_TRUE(a.admit(n));
    EXPECT_EQ(a.context_size(), 0u);
    // The title does not stand in for the missing id.
    EXPECT_FALSE(a.take_context("t").second);
}

TEST(CardAdmission, ContextCapacityRefusesNewIdsOnly) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    // These cards carry no context of their own, yet 256 of them fill the store.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(a.admit(card("c" + std::to_string(i))));
    // 61 s is past the one-minute limit but well short of the ten minutes that a context is kept,
    // so the refusal below can come from capacity alone.
    clock.advance(61s); // recent entries expire, contexts stay
    qlog::Capture log;
    EXPECT_FALSE(a.admit(card("new")));
    auto refused = log.first("skipping_notification_context_capacity");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->level, qlog::Level::warn);
    EXPECT_EQ(refused->field("capacity"), "256");
    EXPECT_EQ(refused->field("key"), "new");
    EXPECT_EQ(a.recent_size(), 0u); // the refused id was not recorded
    // The store is still full here. An id that already has a slot needs no new one, and its old
    // entry gives way to the new context.
    EXPECT_TRUE(a.admit(card("c7", context(2, "x")))); // a stored id is replaced
    EXPECT_EQ(a.take_context("c7").second, (context(2, "x")));
    EXPECT_TRUE(a.admit(card("new"))); // the taken slot is free at once
    // "new" was admitted at 61 s and is now exactly 600 s old. It goes too, which leaves "later"
    // as the single entry.
    clock.advance(600s);
    EXPECT_TRUE(a.admit(card("later")));
    EXPECT_EQ(a.context_size(), 1u); // everything older than ten minutes went
}

TEST(CardAdmission, TakeContextOnceThenNone) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    ASSERT_TRUE(a.admit(card("c", context(1, "k"))));
    auto first = a.take_context("c");
    // The id comes back with the answer even when no context is found, as the second take shows.
    EXPECT_EQ(first.first, "c");
    EXPECT_EQ(first.second, (context(1, "k")));
    auto second = a.take_context("c");
    EXPECT_EQ(second.first, "c");
    EXPECT_FALSE(second.second);
    EXPECT_FALSE(a.take_context("never").second);
}

TEST(CardAdmission, RecentForgetsTheLeastRecentlyShownBeyond256) {
    qrt::ManualClock clock;
    qcard::CardAdmission a(clock);
    // 300 cards at 10 ms apart span 3 s, so none expires by age. The count alone pushes out the
    // oldest 44, c0 to c43.
    for (int i = 0; i < 300; ++i) {
        std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(a.admit(card(id)));
        // Frees the context slot. Without this the 257th card would be refused for context
        // capacity before the recent list could overflow.
        a.take_context(id);
        clock.advance(10ms);
    }
    EXPECT_EQ(a.recent_size(), 256u);
    EXPECT_TRUE(a.admit(card("c0")));    // forgotten: shown again at once
    EXPECT_FALSE(a.admit(card("c299"))); // still remembered
}

// Window work goes through the default main context in the order it was posted, and is never
// run inline, also on the thread that owns the context.
TEST(CardComponent, WindowWorkIsQueuedInOrder) {
    std::vector<std::string> seen;
    qcard::CardComponent cards({
        [&](qcard::CardNotification n) { seen.push_back("show " + qcard::card_key(n)); },
        [&] { seen.push_back("dismiss"); },
    });
    // Owning the context makes this thread the one on which GLib's invoke call would run work
    // inline, so the empty list below proves that the work was queued.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    cards.dismiss_all_cards();
    cards.show_notification(card("queued-a"));
    EXPECT_TRUE(seen.empty());
    // Joined before the loop runs, so the second pair is surely posted after the first, and the
    // list is touched by the test thread alone.
    std::thread([&cards] {
        cards.dismiss_all_cards();
        cards.show_notification(card("queued-b"));
    }).join();
    // FALSE means do not block: the loop ends once no source is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
    EXPECT_EQ(seen, (std::vector<std::string>{"dismiss", "show queued-a", "dismiss", "show queued-b"}));
}

// Two components in one process: each shows through its own windows and keeps its own recent
// ids and contexts, so neither holds back or answers for the other's cards.
TEST(CardComponent, TwoComponentsRunSideBySide) {
    std::vector<std::string> seen;
    // The name is captured by value because the parameter is gone when the callbacks run.
    auto windows = [&seen](std::string name) {
        return qcard::CardWindows{[&seen, name](qcard::CardNotification n) { seen.push_back(name + " " + qcard::card_key(n)); },
                                  [&seen, name] { seen.push_back(name + " dismiss"); }};
    };
    qcard::CardComponent first(windows("first")), second(windows("second"));
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    first.show_notification(card("same", context(2, "first's")));
    second.show_notification(card("same", context(2, "second's")));
    // This repeat has no context. It must not wipe the stored one either: "first's" is still there
    // to take below.
    first.show_notification(card("same")); // held back by the first alone
    second.dismiss_all_cards();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
    EXPECT_EQ(seen, (std::vector<std::string>{"first same", "second same", "second dismiss"}));
    EXPECT_EQ(second.take_notification_context("same").second, context(2, "second's"));
    EXPECT_EQ(first.take_notification_context("same").second, context(2, "first's"));
    EXPECT_EQ(first.take_notification_context("same").second, std::nullopt);
}

// Work still queued when its component goes does nothing.
TEST(CardComponent, QueuedWorkOfAComponentThatWentDoesNothing) {
    // Outlives the inner scope, so a callback that ran late would show up here as an entry.
    std::vector<std::string> seen;
    {
        qcard::CardComponent cards({[&](qcard::CardNotification n) { seen.push_back("show " + qcard::card_key(n)); },
                                    [&] { seen.push_back("dismiss"); }});
        cards.show_notification(card("late"));
        cards.dismiss_all_cards();
    }
    // The component is already destroyed, so this loop meets whatever it left in the queue.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
    EXPECT_TRUE(seen.empty());
}

} // namespace
