// Notifications against a stand-in server on the rig's session bus.
#include "desktop/notifications.h"

#include "testing/fake_notifications.h"
#include "log/log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the default main context (where answers arrive) until `ready` or the timeout.
bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        // The deadline is checked only after `ready` has said no, so a condition that already
        // holds succeeds even with a timeout of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking when no event is pending, which would keep the
        // loop from reaching its deadline. The short sleep after it stops the loop from using a
        // whole core.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A failed connection is recorded here and given back as null, so each test must assert the
// pointer before using it.
std::unique_ptr<desktop::Notifier> connect_notifier() {
    auto notifier = desktop::Notifier::connect("Quelto", "app.quelto.desktop");
    EXPECT_TRUE(notifier) << notifier.error();
    return notifier ? std::move(*notifier) : nullptr;
}

TEST(Notifications, ReachTheServerWithAppNameSummaryAndBody) {
    QUELTO_REQUIRE_SESSION_BUS();
    testkit::FakeNotifications server;
    auto notifier = connect_notifier();
    ASSERT_TRUE(notifier);
    // The outer optional tells "no answer yet" from an answer that is itself a failure.
    std::optional<desktop::Result<std::uint32_t>> answer;
    // The callback runs inside `spin_until` on this same thread, so it can write to the local by
    // reference without a lock.
    notifier->notify("Summary ready", "Weekly sync — notes", [&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 30s));
    ASSERT_TRUE(*answer) << answer->error();

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Quelto");
    EXPECT_EQ(calls[0].app_icon, "app.quelto.desktop");
    EXPECT_EQ(calls[0].summary, "Summary ready");
    EXPECT_EQ(calls[0].body, "Weekly sync — notes");
    // In the notification protocol 0 means a new notification that replaces none, and a timeout of
    // -1 leaves the duration to the server.
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[0].expire_timeout, -1);
    EXPECT_TRUE(calls[0].actions.empty());
    // The first star opens the optional, the second the result holding the server's id.
    EXPECT_EQ(**answer, calls[0].id);
}

TEST(Notifications, MayBeSentFromAnyThread) {
    QUELTO_REQUIRE_SESSION_BUS();
    testkit::FakeNotifications server;
    auto notifier = connect_notifier();
    ASSERT_TRUE(notifier);
    // The worker pushes no main context of its own and is gone before the loop runs, so the calls
    // must not depend on the sending thread staying alive.
    std::thread([&] {
        notifier->notify("one", "from a worker");
        notifier->notify("two", "\xff broken text");
    }).join();
    ASSERT_TRUE(spin_until([&] { return server.calls().size() == 2; }, 30s));
    auto calls = server.calls();
    EXPECT_EQ(calls[0].summary, "one");
    // Both calls come from one thread over one connection, so they are expected in the order sent.
    EXPECT_EQ(calls[1].summary, "two");
    // Text that is not UTF-8 is repaired rather than refused.
    EXPECT_EQ(calls[1].body, "\xef\xbf\xbd broken text");
}

TEST(Notifications, ServerFailureReachesTheCallerOrTheLog) {
    QUELTO_REQUIRE_SESSION_BUS();
    testkit::FakeNotifications server;
    server.fail_with("org.freedesktop.DBus.Error.Failed");
    auto notifier = connect_notifier();
    ASSERT_TRUE(notifier);

    std::optional<desktop::Result<std::uint32_t>> answer;
    notifier->notify("a", "b", [&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 30s));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "refused by the test");

    // Capturing starts only now, after the call with a callback has been answered, so the warning
    // found below belongs to the call without one.
    qlog::Capture log;
    notifier->notify("a", "b");
    ASSERT_TRUE(spin_until([&] { return log.has(desktop::notification_failed); }, 30s));
    auto warning = log.first(desktop::notification_failed);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->field("error"), "refused by the test");
}

// No fake server is created here, so the service name has no owner on the bus. Connecting must
// still succeed; the failure shows only in the answer to `notify`, which has to name the service.
TEST(Notifications, WithoutAServerTheCallFails) {
    QUELTO_REQUIRE_SESSION_BUS();
    auto notifier = connect_notifier();
    ASSERT_TRUE(notifier);
    std::optional<desktop::Result<std::uint32_t>> answer;
    notifier->notify("a", "b", [&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 30s));
    ASSERT_FALSE(*answer);
    EXPECT_NE(answer->error().find("org.freedesktop.Notifications"), std::string::npos) << answer->error();
}

} // namespace
