/*
 * Checks that a throwing task does not stop later ones, that blocking jobs run side by side, that
 * destroying the runtime finishes queued work, and that questions to the main thread are answered
 * or time out. The thread running the tests stands in for the main thread and turns GLib's default
 * loop by hand, so a question from another thread gets no answer until that loop is iterated.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/main_thread.h"
#include "shell/task_runtime.h"
#include "testing/rig.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, ExceptionInATaskStaysInside) {
    shell::TaskRuntime runtime(2, 4);
    std::atomic<int> done{0};
    runtime.spawn([] { throw std::runtime_error("boom"); });
    runtime.spawn([&] { ++done; });
    // Unlike spawn, this hands back a future, so the exception travels through it and is rethrown
    // by get().
    auto fut = runtime.spawn_blocking([]() -> int { throw std::runtime_error("blocked boom"); });
    EXPECT_THROW(fut.get(), std::runtime_error);
    EXPECT_EQ(runtime.spawn_blocking([] { return 41 + 1; }).get(), 42);
    EXPECT_TRUE(testkit::wait_until([&] { return done.load() == 1; }, 30s));
}

TEST(TaskRuntime, BlockingPoolRunsWaitsSideBySide) {
    shell::TaskRuntime runtime(1, 8);
    std::atomic<int> waiting{0};
    std::vector<std::future<void>> all;
    for (int i = 0; i < 6; ++i)
        all.push_back(runtime.spawn_blocking([&] {
            ++waiting;
            while (waiting.load() < 6) std::this_thread::sleep_for(1ms); // needs all six at once
        }));
    for (auto& f : all) EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
}

TEST(TaskRuntime, DestructorDrainsQueuedWork) {
    // Declared outside the runtime's scope because the tasks hold it by reference and still run
    // while the destructor drains them.
    std::atomic<int> ran{0};
    {
        shell::TaskRuntime runtime(1, 1);
        for (int i = 0; i < 50; ++i) runtime.spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(MainThread, AskInlineOnMainAndDeadlineElsewhere) {
    qrt::mark_main_thread();
    auto inline_answer = shell::ask([] { return 5; }, 0ms);
    ASSERT_TRUE(inline_answer);
    EXPECT_EQ(*inline_answer, 5);

    // From another thread with nobody running the loop: the deadline passes.
    std::optional<int> late;
    std::thread([&] { late = shell::ask([] { return 6; }, 50ms); }).join();
    EXPECT_FALSE(late);
    // Drain the closure so it does not linger for the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    // With the loop turning, a worker's ask is answered on the main thread.
    std::optional<bool> on_main;
    // The asker writes on_main before setting this flag, and on_main is read only after the join.
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        on_main = shell::ask([] { return qrt::is_main_thread(); }, 30s);
        answered = true;
    });
    while (!answered) g_main_context_iteration(nullptr, FALSE);
    asker.join();
    ASSERT_TRUE(on_main);
    EXPECT_TRUE(*on_main);
}

} // namespace
