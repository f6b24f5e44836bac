// The worker thread: one per worker, jobs in order, failures carried to the requester, joined
// with its worker.
#include "atspi/meeting_inspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/cancel.h"
#include "runtime/thread.h"
#include "testing/rig.h"

namespace {

std::vector<std::string> task_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

detect::MeetingWindow row(std::uint32_t pid) {
    return detect::build_meeting_window("us.zoom.xos", "zoom", pid, false, std::nullopt, {}, detect::derive_platform,
                                        {});
}

// The main thread as the program knows it: the test's own.
bool on_test_main_thread() { return syscall(SYS_gettid) == getpid(); }

struct Hook {
    std::atomic<std::uint32_t> served{0};
    std::atomic<long> worker_tid{0};
    std::atomic<bool> throw_next{false};
    atspi::InspectionWorker worker{on_test_main_thread, [this](const qrt::CancelToken&) {
                                       worker_tid = syscall(SYS_gettid);
                                       if (throw_next.exchange(false))
                                           throw std::runtime_error("inspection failed on purpose");
                                       return std::vector<detect::MeetingWindow>{row(++served)};
                                   }};
};

TEST(AtspiWorker, TwoFirstRequestsStartOneWorker) {
    Hook hook;
    std::barrier start(2);
    std::vector<detect::MeetingWindow> answers[2];
    {
        std::jthread a = qrt::spawn_named("asker-a", [&] {
            start.arrive_and_wait();
            answers[0] = hook.worker.request();
        });
        std::jthread b = qrt::spawn_named("asker-b", [&] {
            start.arrive_and_wait();
            answers[1] = hook.worker.request();
        });
    }
    ASSERT_EQ(answers[0].size(), 1u);
    ASSERT_EQ(answers[1].size(), 1u);
    EXPECT_NE(answers[0][0].pid, answers[1][0].pid) << "each request gets its own inspection";
    EXPECT_EQ(answers[0][0].pid + answers[1][0].pid, 3u);
    const auto names = task_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "meeting-atspi"), 1);
    EXPECT_NE(hook.worker_tid.load(), syscall(SYS_gettid));

    // A later request is served in turn by the same thread.
    const long first_worker = hook.worker_tid;
    std::vector<detect::MeetingWindow> third;
    qrt::spawn_named("asker-c", [&] { third = hook.worker.request(); }).join();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].pid, 3u);
    EXPECT_EQ(hook.worker_tid.load(), first_worker);
}

TEST(AtspiWorker, FailureReachesItsRequesterAndTheWorkerGoesOn) {
    Hook hook;
    hook.throw_next = true;
    std::string failure;
    std::vector<detect::MeetingWindow> next;
    qrt::spawn_named("asker", [&] {
        try {
            hook.worker.request();
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        next = hook.worker.request();
    }).join();
    EXPECT_EQ(failure, "inspection failed on purpose");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].pid, 1u);
}

// Cancelling is for the whole process, at quit: a requester waiting behind a long inspection
// gets no rows at once, and later requests queue nothing.
TEST(AtspiWorker, CancelEndsEveryWaitAtOnce) {
    qrt::CancelToken release;
    std::atomic<int> started{0};
    atspi::InspectionWorker worker(on_test_main_thread, [&](const qrt::CancelToken&) {
        ++started;
        release.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(120));
        return std::vector<detect::MeetingWindow>{row(1)};
    });
    std::optional<std::vector<detect::MeetingWindow>> answer;
    std::jthread asker = qrt::spawn_named("asker", [&] { answer = worker.request(); });
    ASSERT_TRUE(testkit::wait_until([&] { return started.load() == 1; }, std::chrono::seconds(30)));
    worker.cancel();
    asker.join(); // the inspection itself still runs; only its answer is no longer awaited
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());

    std::vector<detect::MeetingWindow> later = {row(9)};
    qrt::spawn_named("asker", [&] { later = worker.request(); }).join();
    EXPECT_TRUE(later.empty());
    release.cancel();
    EXPECT_EQ(started.load(), 1) << "a request after the cancel reaches no worker";
}

// Two workers side by side, each with its own thread. A worker's cancel reaches the inspection
// it runs (as its stop: no further call), and destroying the worker joins its thread.
TEST(AtspiWorker, WorkersAreIndependentAndJoinTheirThreadWhenDestroyed) {
    Hook first;
    std::atomic<bool> stop_seen{false};
    std::atomic<int> started{0};
    std::vector<detect::MeetingWindow> answer = {row(9)};
    {
        atspi::InspectionWorker second(on_test_main_thread, [&](const qrt::CancelToken& stop) {
            ++started;
            stop_seen = stop.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(120));
            return std::vector<detect::MeetingWindow>{};
        });
        std::jthread asker = qrt::spawn_named("asker", [&] { answer = second.request(); });
        ASSERT_TRUE(testkit::wait_until([&] { return started.load() == 1; }, std::chrono::seconds(30)));
        std::vector<detect::MeetingWindow> from_first;
        qrt::spawn_named("asker", [&] { from_first = first.worker.request(); }).join();
        ASSERT_EQ(from_first.size(), 1u) << "a busy worker holds up no other";
        const auto names = task_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "meeting-atspi"), 2);
        second.cancel(); // the destructor's first step, here so the asker is done before it
        asker.join();
    }
    EXPECT_TRUE(stop_seen);
    EXPECT_TRUE(answer.empty());
    // A joined thread's entry can linger in /proc for a moment after the join returns.
    const auto one_left = [] {
        const auto names = task_names();
        return std::count(names.begin(), names.end(), "meeting-atspi") == 1;
    };
    EXPECT_TRUE(testkit::wait_until(one_left, std::chrono::seconds(30))) << "the destroyed worker's thread is gone";
}

TEST(AtspiWorkerDeathTest, StoppedWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Hook hook;
            qrt::spawn_named("asker", [&] { hook.worker.request(); }).join();
            hook.worker.stop_thread();
            qrt::spawn_named("asker", [&] { hook.worker.request(); }).join();
        },
        "linux AT-SPI worker stopped");
}

TEST(AtspiWorkerDeathTest, MainThreadNeverWaits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Hook hook;
            hook.worker.request();
        },
        "main thread");
}

} // namespace
