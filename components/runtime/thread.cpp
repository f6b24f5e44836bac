/*
 * Starts pthreads with a chosen stack size and tracks groups of jthreads. start_with_stack passes
 * a heap-allocated job to the new thread and returns a StackThread that owns the handle;
 * run_on_stack takes the same path and joins at once. ThreadSet keeps its entries under a mutex,
 * sweeps finished ones on each add and empties the list in join_all.
 */
#include "runtime/thread.h"

#include "log/log.h"

#include <condition_variable>
#include <cstring>
#include <pthread.h>

namespace qrt {

void set_current_thread_name(std::string_view name) { qlog::set_thread_name(name); }

namespace detail {

void thread_start_failed(std::string_view name, const std::exception& e) {
    qlog::panic("failed to spawn thread" + (name.empty() ? std::string() : " " + std::string(name)) + ": " + e.what());
}

void run_on_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
    auto thread = start_with_stack(name, stack_bytes, std::move(body));
    if (!thread) qlog::panic("failed to spawn thread " + name + ": " + thread.error());
    thread->join();
}

} // namespace detail

struct StackThread::Handle {
    pthread_t thread;
};

StackThread::StackThread(StackThread&& other) noexcept : m_handle(std::move(other.m_handle)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far is joined before its handle is replaced, so an assignment can
        // block.
        if (joinable()) join();
        m_handle = std::move(other.m_handle);
    }
    return *this;
}

StackThread::~StackThread() {
    if (joinable()) join();
}

bool StackThread::is_current() const noexcept {
    return m_handle && pthread_equal(m_handle->thread, pthread_self());
}

void StackThread::join() {
    if (!m_handle) qlog::panic("join of a thread that is not running");
    if (is_current()) qlog::panic("a thread cannot join itself");
    const int rc = pthread_join(m_handle->thread, nullptr);
    if (rc != 0) qlog::panic(std::string("thread join failed: ") + std::strerror(rc));
    // Clearing the handle makes joinable() false, which keeps the destructor from joining twice.
    m_handle.reset();
}

void StackThread::detach() {
    if (!m_handle) return;
    pthread_detach(m_handle->thread);
    m_handle.reset();
}

Expected<StackThread, std::string> start_with_stack(std::string name, std::size_t stack_bytes,
                                                    std::function<void()> body) {
    struct Job {
        std::string name;
        std::function<void()> body;
    };
    auto job = std::make_unique<Job>(Job{std::move(name), std::move(body)});
    auto entry = [](void* arg) -> void* {
        std::unique_ptr<Job> job(static_cast<Job*>(arg));
        qlog::set_thread_name(job->name);
        job->body(); // the caller's body catches everything
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // Skipped when the size was refused, so `rc` keeps the first error.
    if (rc == 0) rc = pthread_create(&thread, &attr, entry, job.get());
    pthread_attr_destroy(&attr);
    // No thread took the job, so the unique_ptr still frees it here.
    if (rc != 0) return unexpected(std::string(std::strerror(rc)));
    job.release(); // the thread owns it now
    StackThread started;
    started.m_handle = std::make_unique<StackThread::Handle>(StackThread::Handle{thread});
    return started;
}

void ThreadSet::add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(m_mutex);
    // `done` is set as the body is left, so a join under the lock waits for the thread's last
    // steps, not its work.
    std::erase_if(m_threads, [](Entry& entry) {
        if (!entry.done->load()) return false;
        entry.thread.join();
        return true;
    });
    m_threads.push_back(Entry{std::move(thread), std::move(done)});
}

void ThreadSet::join_all() {
    std::vector<Entry> threads;
    {
        std::lock_guard lock(m_mutex);
        // Taking the list out lets the joins run unlocked; a body that spawns into this set would
        // otherwise block on the mutex while being joined.
        threads.swap(m_threads);
    }
    // All are asked to stop before the first join, so they wind down side by side.
    for (auto& entry : threads) entry.thread.request_stop();
    for (auto& entry : threads) {
        if (!entry.thread.joinable()) continue;
        if (entry.thread.get_id() == std::this_thread::get_id()) entry.thread.detach(); // ending already
        else entry.thread.join();
    }
}

std::size_t ThreadSet::size() {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

bool sleep_until(std::stop_token stop, Instant deadline) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up does not end the sleep.
    if (deadline == never) woken.wait(lock, stop, [] { return false; });
    else woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

} // namespace qrt
