/*
 * Exercises the runtime library's channels, one-shots, cancel tokens, timers, clocks, threads,
 * expected values and guarded callbacks through what a caller can observe. Blocking cases put one
 * side on a second thread and release it with a receive, close, cancel, stop or notify. Plain
 * variables written by such a thread are read only after a join or future orders the accesses.
 * Failures inside thread bodies and hooks surface as log records, so a qlog::Capture must exist
 * before the failing body starts.
 */
#include "runtime/callback.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/expected.h"
#include "runtime/notifier.h"
#include "runtime/thread.h"

#include "log/log.h"

#include "testing/rig.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The span counts from this call, so build the deadline right at the wait it bounds.
qrt::Instant soon(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

} // namespace

TEST(Channel, BoundedSenderWaitsForRoomAndKeepsOrder) {
    // Capacity 2 lets both sends below finish without a running receiver; a third would block this
    // thread.
    auto [tx, rx] = qrt::channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    int three = 3;
    // try_send reports a full queue at once, where send would hang the only thread that receives.
    EXPECT_EQ(tx.try_send(std::move(three)), qrt::SendError::full);
    std::atomic<bool> sent{false};
    std::atomic<pid_t> producer_tid{0};
    // The init-capture gives the thread its own sender; everything else is borrowed, so the join
    // must come before these locals go.
    std::thread producer([&, tx = tx] {
        // Published before the send so the test can watch this thread fall asleep; 0 means it has
        // not started yet.
        producer_tid = gettid();
        tx.send(3);
        sent = true;
    });
    // The producer goes to sleep in its send.
    EXPECT_TRUE(testkit::wait_until([&] { return producer_tid != 0 && testkit::thread_sleeps(producer_tid); }, 30s));
    EXPECT_FALSE(sent.load()) << "a full channel must hold the sender back";
    // Taking 1 frees the slot the producer waits for. Joining before this receive would deadlock.
    EXPECT_EQ(rx.recv(), 1);
    producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ReceiverSeesEndOnlyAfterLastSenderAndQueuedValues) {
    auto [tx, rx] = qrt::unbounded_channel<std::string>();
    // A second sender keeps the channel connected after the first is reset.
    auto tx2 = tx;
    tx.send("a");
    tx.reset();
    EXPECT_FALSE(rx.is_disconnected());
    tx2.send("b");
    tx2.reset();
    // Already true with "a" and "b" still queued: it speaks of the senders, not of what is left to
    // read.
    EXPECT_TRUE(rx.is_disconnected());
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    // Only a drained queue with no senders gives nullopt; try_recv names the same state `closed`,
    // as opposed to `empty`.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), qrt::RecvError::closed);
}

TEST(Channel, DroppedReceiverFailsSendsAndReleasesQueuedValues) {
    auto [tx, rx] = qrt::channel<std::shared_ptr<int>>(4);
    auto value = std::make_shared<int>(7);
    tx.send(value);
    // One share is the local, the other sits in the queue.
    EXPECT_EQ(value.use_count(), 2);
    std::thread blocked;
    {
        auto [tx_full, rx_full] = qrt::channel<int>(1);
        tx_full.send(1);
        std::promise<bool> result;
        auto done = result.get_future();
        blocked = std::thread([&result, tx_full = tx_full] { result.set_value(tx_full.send(2)); });
        // Gives the sender time to block. If it is slower than this, the send meets a closed
        // channel and still returns false, so the result does not hang on timing.
        std::this_thread::sleep_for(20ms);
        rx_full.close();
        EXPECT_FALSE(done.get()) << "a sender waiting for room fails when the receiver goes";
    }
    blocked.join();
    rx.close();
    // Closing drops the queued share at once, from 2 to 1, although the sender is still alive.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(tx.send(value));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, TimedAndCancelledReceive) {
    auto [tx, rx] = qrt::unbounded_channel<int>();
    // Taken before the deadline is computed, so the measured time cannot come out shorter than 30
    // ms.
    auto start = std::chrono::steady_clock::now();
    auto r = rx.recv_until(soon(30ms));
    EXPECT_EQ(r.error(), qrt::RecvError::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    qrt::CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        cancel.cancel();
    });
    // Nothing is sent and there is no deadline, so the cancel alone can end this receive.
    auto c = rx.recv(cancel);
    canceller.join();
    EXPECT_EQ(c.error(), qrt::RecvError::cancelled);

    // A timeout or a cancel ends one receive, not the channel: the next value still arrives.
    tx.send(5);
    auto v = rx.recv_until(soon(1000ms));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 5);
}

TEST(Channel, CancelledSendOnFullChannel) {
    auto [tx, rx] = qrt::channel<int>(1);
    tx.send(1);
    qrt::CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        cancel.cancel();
    });
    EXPECT_EQ(tx.send(2, cancel), qrt::SendError::cancelled);
    canceller.join();
    // The cancelled 2 was not queued; the 1 that filled the channel is all it holds.
    EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, NotifierFiresOnSendAndOnLastSenderGone) {
    auto [tx, rx] = qrt::unbounded_channel<int>();
    qrt::Notifier n;
    rx.set_notifier(&n);
    // Attaching to an empty, connected channel does not fire. Since drain also clears the
    // notifier, each later true belongs to the event just before it.
    EXPECT_FALSE(n.drain());
    tx.send(1);
    EXPECT_TRUE(n.drain());
    tx.reset();
    EXPECT_TRUE(n.drain());
    // The channel holds a plain pointer, and `n` is destroyed before `rx`, so it is detached
    // first.
    rx.set_notifier(nullptr);
}

TEST(OneShot, DeliversOnceOrReportsClosed) {
    {
        auto [tx, rx] = qrt::oneshot<int>();
        // `empty` means a value may still come; once the value is taken the answer is `closed`,
        // even with `tx` in scope.
        EXPECT_EQ(rx.try_recv().error(), qrt::RecvError::empty);
        EXPECT_TRUE(tx.send(4));
        EXPECT_EQ(*rx.try_recv(), 4);
        EXPECT_EQ(rx.try_recv().error(), qrt::RecvError::closed);
    }
    {
        auto [tx, rx] = qrt::oneshot<int>();
        { auto gone = std::move(tx); }
        // The sender died unused, so the wait reports `closed` rather than running into its
        // one-second timeout.
        EXPECT_EQ(rx.recv_until(soon(1000ms)).error(), qrt::RecvError::closed);
    }
    {
        auto [tx, rx] = qrt::oneshot<std::shared_ptr<int>>();
        auto value = std::make_shared<int>(1);
        rx.close();
        EXPECT_FALSE(tx.send(value));
        EXPECT_EQ(value.use_count(), 1) << "a late value is destroyed by the sender";
    }
}

TEST(CancelToken, WakesWaitersAndSubscribersOnce) {
    qrt::CancelToken token;
    // Copies share one state: the cancel through `copy` below must wake the wait on `token`.
    auto copy = token;
    int calls = 0;
    // The subscription lasts as long as the returned object. `sub` is kept for that reason, while
    // `gone` below is dropped before the cancel and its callback must not run.
    auto sub = token.on_cancel([&] { ++calls; });
    int dropped_calls = 0;
    { auto gone = token.on_cancel([&] { ++dropped_calls; }); }
    EXPECT_FALSE(copy.wait_until(soon(10ms)));
    std::thread t([&] { copy.cancel(); });
    EXPECT_TRUE(token.wait_until(soon(30000ms)));
    t.join();
    // A second cancel must not run the callback again, so `calls` stays at 1.
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped_calls, 0);
    int late = 0;
    auto late_sub = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "subscribing to a set token runs the callback at once";
}

// One poll of a fresh timer: when it happens, whether a tick is due and the deadline it leaves, in
// milliseconds from the timer's start.
struct TickCase {
    int now_ms;
    bool due;
    int next_ms;
};

// GoogleTest finds this by argument lookup and prints it for a failing row instead of raw bytes.
void PrintTo(const TickCase& c, std::ostream* os) { *os << "poll at " << c.now_ms << " ms"; }

class SkipTimerTable : public ::testing::TestWithParam<TickCase> {};

TEST_P(SkipTimerTable, SkipsMissedTicks) {
    const auto& c = GetParam();
    // A made-up start keeps the table free of real time and leaves room for the poll at -1 ms.
    qrt::Instant start{std::chrono::seconds(10)};
    qrt::SkipTimer timer(120ms, start);
    EXPECT_EQ(timer.poll(start + std::chrono::milliseconds(c.now_ms)), c.due);
    // A due poll moves the deadline to the first multiple of 120 ms after now: 121 gives 240, and
    // 1000 gives 1080, since 960 has passed. A poll that is not due leaves it at the start.
    EXPECT_EQ(timer.deadline(), start + std::chrono::milliseconds(c.next_ms));
}

INSTANTIATE_TEST_SUITE_P(Runtime, SkipTimerTable,
                         ::testing::Values(TickCase{0, true, 120},    // first tick due at once
                                           TickCase{-1, false, 0},    // not yet
                                           TickCase{119, true, 120},  // late but within a period
                                           TickCase{121, true, 240},  // one missed tick skipped
                                           TickCase{1000, true, 1080} // many skipped
                                           ));

TEST(ManualClock, WakesSleepersWhenMovedPastTheirDeadline) {
    qrt::ManualClock clock;
    auto t0 = clock.now();
    std::atomic<bool> woke{false};
    qrt::Notifier n;
    std::thread sleeper([&] {
        while (clock.now() < t0 + 5s) clock.wait(n, t0 + 5s);
        woke = true;
    });
    // The thread must be inside its wait before next_deadline can show its t0 + 5 s.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 30000ms));
    EXPECT_EQ(clock.next_deadline(), t0 + 5s);
    // One second short of the deadline, so the loop condition still holds.
    clock.advance(4s);
    // Woken or not by the move, the sleeper is back asleep before its deadline.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 30000ms));
    EXPECT_FALSE(woke.load());
    // Jumps the remaining second and lands exactly on t0 + 5 s, which ends the loop because it
    // compares with `<`.
    ASSERT_TRUE(clock.advance_to_next_deadline());
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clock.now(), t0 + 5s);
}

// A thread whose source fired before it waited (a list changed before a ticker started) goes
// round its loop and waits again. The sleeper a test waits for is the one that stays asleep,
// with its deadline, never the wait that was already ending.
TEST(ManualClock, ASourceThatFiredEarlierNeverShowsAsASleeper) {
    qrt::ManualClock clock;
    const auto due = clock.now() + 15s;
    // Repeated because the outcome depends on how the two threads interleave.
    for (int round = 0; round < 500; ++round) {
        qrt::Notifier fired, stop;
        std::atomic<bool> done{false};
        // Fired before the thread exists, so its first wait has a reason to end from the start.
        fired.notify();
        std::thread waiter([&] {
            // The clock never moves here, so `stop` is what ends the later waits.
            qrt::Notifier* sources[] = {&fired, &stop};
            clock.wait(sources, due); // ends at once: `fired` fired
            while (!done.load()) clock.wait(sources, due);
        });
        ASSERT_TRUE(clock.wait_for_sleepers(1, 30000ms));
        EXPECT_EQ(clock.next_deadline(), due) << "round " << round;
        // Set before the notify: a waiter woken first could still read false and wait again with
        // the notification spent.
        done.store(true);
        stop.notify();
        waiter.join();
        ASSERT_EQ(clock.sleepers(), 0u);
    }
}

TEST(SteadyClock, WaitEndsOnNotifyOrDeadline) {
    const auto& clock = qrt::steady();
    qrt::Notifier n;
    auto start = clock.now();
    // Nobody notifies yet, so this wait must run to its deadline.
    clock.wait(n, start + 30ms);
    EXPECT_GE(clock.now() - start, 30ms);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        n.notify();
    });
    start = clock.now();
    clock.wait(n, qrt::never); // only the notify can end it
    t.join();
    // Printed, not asserted: the wake-up time depends on the scheduler.
    std::cout << "woken "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()
              << " ms after the wait began\n";
    EXPECT_FALSE(n.drain()) << "the wait drains what fired";
}

TEST(Threads, NamedThreadKeepsFullNameAndCutsOsName) {
    std::string full;
    char os_name[64] = {};
    {
        // The jthread joins at the end of this block, so both names are complete when checked.
        auto t = qrt::spawn_named("audio-capture-startup", [&] {
            full = qlog::thread_name();
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        });
    }
    EXPECT_EQ(full, "audio-capture-startup");
    // Linux allows 16 bytes with the terminator, so 15 of the 21 characters remain.
    EXPECT_STREQ(os_name, "audio-capture-s");
}

TEST(Expected, HoldsAValueOrAnError) {
    qrt::Expected<std::unique_ptr<int>, std::string> ok(std::make_unique<int>(3));
    ASSERT_TRUE(ok);
    EXPECT_EQ(**ok, 3);
    // Calling value() on an rvalue moves the unique_ptr out, which a copy could not do.
    auto moved = std::move(ok).value();
    EXPECT_EQ(*moved, 3);
    qrt::Expected<int, std::string> failed = qrt::unexpected(std::string("no device"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no device");
    // Reading the value of a failed result throws the variant's exception, not the stored error.
    EXPECT_THROW((void)failed.value(), std::bad_variant_access);
}

TEST(Threads, ThreadSetNamesStopsAndJoinsItsThreads) {
    qrt::ThreadSet set;
    std::promise<std::string> name;
    std::atomic<bool> stopped{false};
    set.spawn("quelto-end-fallback", [&](std::stop_token stop) {
        name.set_value(qlog::thread_name());
        qrt::sleep_until(stop, qrt::never);
        stopped = stop.stop_requested();
    });
    std::promise<void> finished;
    set.spawn("short", [&] { finished.set_value(); }); // a body without a stop token
    // Both futures are awaited before join_all, so both bodies are known to have run.
    EXPECT_EQ(name.get_future().get(), "quelto-end-fallback");
    finished.get_future().get();
    set.join_all(); // would wait for ever if the stop did not reach the sleeper
    EXPECT_TRUE(stopped);
    EXPECT_EQ(set.size(), 0u);
}

TEST(Threads, ThreadSetJoinsFinishedThreadsWhenTheNextStarts) {
    qrt::ThreadSet set;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
        set.spawn("brief", [&] { ++ran; });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ran.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), 20);
    // Not 0 or 1: the count rises just before the done flag is set, so a sweep can miss a thread,
    // and the last one has no later spawn to sweep it.
    EXPECT_LE(set.size(), 5u) << "finished threads piled up";
}

TEST(Threads, SleepEndsEarlyOnlyWhenStopped) {
    // A default token has no source and can never be stopped, so the full length passes and the
    // result is true.
    EXPECT_TRUE(qrt::sleep_for(std::stop_token(), 1ms));
    std::stop_source source;
    source.request_stop();
    EXPECT_FALSE(qrt::sleep_until(source.get_token(), qrt::never));
}

TEST(Threads, ThrowingThreadBodiesAreLoggedAndTheProcessStaysUp) {
    qlog::Capture capture;
    { auto t = qrt::spawn_named("owned-thrower", [] { throw std::runtime_error("owned boom"); }); }
    // Started after the owned thread was joined, which fixes the record order. An int is no
    // std::exception, hence "unknown exception" below.
    qrt::spawn_detached("detached-thrower", [] { throw 42; });
    auto owned = capture.first("thread_failed");
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->field("thread"), "owned-thrower");
    EXPECT_EQ(owned->field("error"), "owned boom");
    ASSERT_TRUE(capture.wait_for("thread_failed", std::chrono::seconds(30)));
    // The wait above may be satisfied by the owned thread's record, so poll for the second one, at
    // most 3000 times 10 ms, or 30 s.
    for (int i = 0; i < 3000 && capture.count("thread_failed") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto all = capture.with_message("thread_failed");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].field("thread"), "detached-thrower");
    EXPECT_EQ(all[1].field("error"), "unknown exception");
}

TEST(Threads, EmptyNameLeavesTheThreadUnnamed) {
    qlog::Capture capture;
    std::string full;
    { auto t = qrt::spawn_named("", [&] {
        full = qlog::thread_name();
        throw std::runtime_error("unnamed boom");
    }); }
    // With an empty name the thread name is never set and reads "?"; the log record gets the same
    // mark from its own branch in named_body.
    EXPECT_EQ(full, "?");
    auto failed = capture.first("thread_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("thread"), "?");
}

TEST(Threads, TrySpawnDetachedRunsTheBodyAndLogsItsThrow) {
    qlog::Capture capture;
    std::promise<std::string> name;
    auto started = qrt::try_spawn_detached("audio-capture-startup", [&] {
        name.set_value(qlog::thread_name());
        throw std::runtime_error("startup boom");
    });
    // The optional carries an error text, so no value means the thread started.
    EXPECT_FALSE(started.has_value());
    EXPECT_EQ(name.get_future().get(), "audio-capture-startup");
    // The record is written after the body has ended, so waiting for it also keeps `name` alive
    // while the detached thread borrows it.
    auto failed = capture.wait_for("thread_failed", std::chrono::seconds(30));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("thread"), "audio-capture-startup");
    EXPECT_EQ(failed->field("error"), "startup boom");
}

TEST(Threads, RunWithStackGivesTheStackReturnsAndRethrows) {
    std::size_t stack = 0;
    std::string name;
    int value = qrt::run_with_stack("big-stack", 8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so this is the stack it got, not the one
        // asked for.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        name = qlog::thread_name();
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(name, "big-stack");
    // Unlike the spawn functions, this one hands the exception to the caller, who is there waiting
    // for it.
    EXPECT_THROW(qrt::run_with_stack("big-stack", 1 << 20, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(Threads, SpawnWithStackOwnsTheThread) {
    qlog::Capture capture;
    std::size_t stack = 0;
    std::string name;
    bool current_inside = false;
    // Holds the body back until `self` is set: the StackThread it points to exists only after the
    // start has returned.
    std::promise<void> go;
    auto gate = go.get_future();
    qrt::StackThread* self = nullptr;
    auto started = qrt::try_spawn_with_stack("two-mib-stack", 2 * 1024 * 1024, [&] {
        gate.wait();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        name = qlog::thread_name();
        current_inside = self->is_current();
        throw std::runtime_error("stack boom");
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    self = &*started;
    EXPECT_FALSE(started->is_current());
    go.set_value();
    // The join makes the plain variables written by the body readable here.
    started->join();
    EXPECT_FALSE(started->joinable());
    EXPECT_GE(stack, 2u * 1024 * 1024) << "glibc may hand out a larger cached stack";
    EXPECT_EQ(name, "two-mib-stack");
    EXPECT_TRUE(current_inside);
    auto failed = capture.first("thread_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), "stack boom");

    // pthread_attr_setstacksize rejects one byte, so no thread is created and the error text comes
    // back.
    auto refused = qrt::try_spawn_with_stack("tiny-stack", 1, [] {});
    EXPECT_FALSE(refused.has_value()) << "a stack below the system's minimum is refused";
}

TEST(Callbacks, GuardedHookLogsAndReturnsTheFallback) {
    qlog::Capture capture;
    EXPECT_EQ(qrt::guarded("scheme request", [] { return 3; }, -1), 3);
    EXPECT_EQ(qrt::guarded("scheme request", []() -> int { throw std::logic_error("bad hook"); }, -1), -1);
    bool ran = false;
    // A hook that returns nothing needs no fallback; what it did before throwing stands.
    qrt::guarded("window event", [&] { ran = true; throw std::runtime_error("late"); });
    EXPECT_TRUE(ran);
    auto records = capture.with_message("callback_failed");
    // Two records for three calls: the hook that returned 3 logs nothing.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field("where"), "scheme request");
    EXPECT_EQ(records[0].field("error"), "bad hook");
    EXPECT_EQ(records[1].field("where"), "window event");
}
