// The shell's task runtime: a small fixed pool of worker threads for short tasks, and a
// blocking pool that grows on demand for work that may wait (files, processes, devices).
// Tasks are fire-and-forget; an exception that escapes a task is logged and goes no
// further (callers that must answer someone wrap their body themselves).
// Created by the Application; its destructor stops taking work, lets queued tasks finish
// and joins every thread. `spawn` and `spawn_blocking` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class TaskRuntime {
public:
    TaskRuntime(std::size_t workers, std::size_t max_blocking);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues a task on the worker pool. Returns false once the runtime is shutting down.
    bool spawn(std::function<void()> task);

    // Runs `fn` on the blocking pool; the future carries its result or its exception.
    template <class F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        if (!queue_blocking([task] { (*task)(); })) {
            // Shut down: the dropped packaged_task gives the future a broken_promise.
        }
        return future;
    }

    // Queues `task` on the blocking pool with no future. Returns false once shutting down.
    bool spawn_blocking_detached(std::function<void()> task) { return queue_blocking(std::move(task)); }

    std::size_t worker_count() const { return m_workers.size(); }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> items;
        bool stopping = false;
        std::size_t idle = 0;
    };

    bool queue_blocking(std::function<void()> task);
    static void run_task(std::function<void()>& task);
    void worker_loop(std::stop_token stop);
    void blocking_loop();

    Queue m_work;
    Queue m_blocking;
    std::size_t m_max_blocking;
    std::vector<std::jthread> m_blocking_threads; // guarded by m_blocking.mutex
    std::vector<std::jthread> m_workers;
};

} // namespace shell
