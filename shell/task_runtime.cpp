/*
 * Runs queued functions on two sets of threads, each fed by its own queue, mutex and condition
 * variable. Workers start in the constructor; blocking threads start in queue_blocking, up to the
 * cap. Both loops take a task under the lock but run it after letting go, so a task may queue more
 * work. The destructor ends the workers first, then the blocking threads.
 */
#include "shell/task_runtime.h"

#include <chrono>
#include <exception>
#include <string>

#include "log/log.h"
#include "runtime/thread.h"

namespace shell {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking)
    : m_max_blocking(max_blocking == 0 ? 1 : max_blocking) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.push_back(
            qrt::spawn_named("shell-worker-" + std::to_string(i), [this](std::stop_token stop) { worker_loop(stop); }));
    }
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(m_work.mutex);
        m_work.stopping = true;
    }
    m_work.cv.notify_all();
    // The blocking pool is told to stop only after this join, so tasks still draining here can
    // queue blocking work and have it accepted.
    m_workers.clear(); // joins after the queue drains

    std::vector<std::jthread> blocking;
    {
        std::lock_guard lock(m_blocking.mutex);
        m_blocking.stopping = true;
        blocking.swap(m_blocking_threads);
    }
    m_blocking.cv.notify_all();
    // Joined without the mutex held, since each blocking_loop needs it to take its last tasks and
    // leave.
    blocking.clear();
}

void TaskRuntime::run_task(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        qlog::error("shell::tasks", "task failed", {{"error", e.what()}});
    } catch (...) {
        qlog::error("shell::tasks", "task failed", {{"error", "unknown exception"}});
    }
}

bool TaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_work.mutex);
        if (m_work.stopping) return false;
        m_work.items.push_back(std::move(task));
    }
    m_work.cv.notify_one();
    return true;
}

void TaskRuntime::worker_loop(std::stop_token) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_work.mutex);
            m_work.cv.wait(lock, [&] { return m_work.stopping || !m_work.items.empty(); });
            if (m_work.items.empty()) return; // stopping and drained
            task = std::move(m_work.items.front());
            m_work.items.pop_front();
        }
        run_task(task);
    }
}

bool TaskRuntime::queue_blocking(std::function<void()> task) {
    std::lock_guard lock(m_blocking.mutex);
    if (m_blocking.stopping) return false;
    m_blocking.items.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so idle is compared with the queue length,
    // not with zero. With one idle thread, a first task gives 1 < 1 and starts nothing; a second
    // queued at once gives 1 < 2 and adds a thread.
    if (m_blocking.idle < m_blocking.items.size() && m_blocking_threads.size() < m_max_blocking) {
        m_blocking_threads.push_back(qrt::spawn_named("shell-blocking", [this] { blocking_loop(); }));
    }
    m_blocking.cv.notify_one();
    return true;
}

void TaskRuntime::blocking_loop() {
    // Threads stay for the runtime's life once made; the pool is capped, so this stays small.
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_blocking.mutex);
            ++m_blocking.idle;
            m_blocking.cv.wait(lock, [&] { return m_blocking.stopping || !m_blocking.items.empty(); });
            --m_blocking.idle;
            if (m_blocking.items.empty()) return;
            task = std::move(m_blocking.items.front());
            m_blocking.items.pop_front();
        }
        run_task(task);
    }
}

} // namespace shell
