/*
 * Supplies primitives for waiting, cancelling and running threads. Clock waits that have sources
 * block in ppoll on eventfd descriptors, for the real clock and the hand-moved one alike. Copies
 * of a cancel token work on one shared state, whose mutex guards the callback list and stays held
 * while callbacks run. Threads with a chosen stack size are created through pthreads and owned by
 * a handle that joins on destruction, while ThreadSet keeps jthreads with a done flag and joins
 * finished ones as new ones arrive.
 */
#include "runtime/runtime.h"

#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qrt {

// ---------------------------------------------------------------------------------------------
// Notifier

Notifier::Notifier() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0) qlog::panic(std::string("eventfd failed: ") + std::strerror(errno));
}

Notifier::~Notifier() { ::close(m_fd); }

void Notifier::notify() noexcept {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which still reads as fired.
    [[maybe_unused]] auto n = ::write(m_fd, &one, sizeof one);
}

// Reading resets the counter to zero, so several notifies collapse into one fired state; with
// nothing pending the non-blocking read fails and the result is false.
bool Notifier::drain() noexcept {
    std::uint64_t value = 0;
    return ::read(m_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

namespace {

// Polls the sources until one fires or the timeout (nullptr: none) runs out; drains fired ones.
void poll_sources(std::span<Notifier* const> sources, const timespec* timeout) {
    pollfd fds[8];
    std::vector<pollfd> many;
    pollfd* set = fds;
    // A ninth source is the first to need the heap.
    if (sources.size() > std::size(fds)) {
        many.resize(sources.size());
        set = many.data();
    }
    for (std::size_t i = 0; i < sources.size(); ++i) set[i] = {sources[i]->fd(), POLLIN, 0};
    int rc = ::ppoll(set, sources.size(), timeout, nullptr);
    if (rc <= 0) return; // timeout, or EINTR: callers re-check anyway
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (set[i].revents & POLLIN) sources[i]->drain();
}

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void wait(std::span<Notifier* const> sources, Instant deadline) const override {
        if (deadline == never) {
            if (sources.empty()) {
                // Nothing can wake us: a broken caller. Sleep in slices rather than forever.
                std::this_thread::sleep_for(std::chrono::hours(1));
                return;
            }
            poll_sources(sources, nullptr);
            return;
        }
        auto left = deadline - now();
        if (left <= Duration::zero()) {
            // Still drain what fired so that level-triggered sources do not spin the caller.
            timespec zero{0, 0};
            poll_sources(sources, &zero);
            return;
        }
        // Splits the remaining time so that the nanosecond field stays below one second:
        // 2,250,000,000 ns becomes 2 s and 250,000,000 ns.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        if (sources.empty()) {
            // An interrupted nanosleep stores the time left in ts, so the retry does not start the
            // full wait again.
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            return;
        }
        poll_sources(sources, &ts);
    }
};

} // namespace

const Clock& steady() {
    static const SteadyClock clock;
    return clock;
}

// ---------------------------------------------------------------------------------------------
// ManualClock

ManualClock::ManualClock(Instant start) : m_now(start) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::wait(std::span<Notifier* const> sources, Instant deadline) const {
    Notifier own;
    Sleeper sleeper{deadline, &own};
    {
        std::lock_guard lock(m_mutex);
        // A wait that is already due never appears as a sleeper; the zero timeout only collects
        // sources that have fired and cannot block while the mutex is held.
        if (deadline <= m_now) {
            timespec zero{0, 0};
            poll_sources(sources, &zero);
            return;
        }
        // Listed under the same lock as the deadline check, so an advance cannot slip in between
        // and miss this thread.
        m_sleepers.push_back(&sleeper);
        m_changed.notify_all();
    }
    std::vector<Notifier*> all(sources.begin(), sources.end());
    all.push_back(&own);
    poll_sources(all, nullptr);
    std::lock_guard lock(m_mutex);
    // sleeper and own live on this stack, so the entry has to be gone before they are.
    // wake_due_locked uses both under the same mutex.
    std::erase(m_sleepers, &sleeper);
    m_changed.notify_all();
}

// Call with m_mutex held. It only signals; each woken thread takes itself off the list.
void ManualClock::wake_due_locked() {
    for (auto* s : m_sleepers)
        if (s->deadline <= m_now) s->wake->notify();
}

void ManualClock::advance(Duration by) {
    std::lock_guard lock(m_mutex);
    m_now += by;
    wake_due_locked();
}

void ManualClock::advance_to(Instant when) {
    std::lock_guard lock(m_mutex);
    if (when > m_now) m_now = when;
    wake_due_locked();
}

bool ManualClock::advance_to_next_deadline() {
    std::lock_guard lock(m_mutex);
    // Sleepers without a deadline do not count: deadlines of 30, never and 20 give 20.
    std::optional<Instant> next;
    for (auto* s : m_sleepers)
        if (s->deadline != never && (!next || s->deadline < *next)) next = s->deadline;
    if (!next) return false;
    // A sleeper that is due but not yet off the list can still supply the earliest deadline; the
    // time then stays put instead of going back.
    if (*next > m_now) m_now = *next;
    wake_due_locked();
    return true;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return m_sleepers.size();
}

std::optional<Instant> ManualClock::next_deadline() const {
    std::lock_guard lock(m_mutex);
    std::optional<Instant> next;
    for (auto* s : m_sleepers)
        if (s->deadline != never && (!next || s->deadline < *next)) next = s->deadline;
    return next;
}

std::vector<Instant> ManualClock::deadlines() const {
    std::lock_guard lock(m_mutex);
    std::vector<Instant> out;
    for (auto* s : m_sleepers) out.push_back(s->deadline);
    return out;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked again on timeout, so the result tells whether enough sleepers were
    // present at the end.
    return m_changed.wait_for(lock, real_timeout, [&] { return m_sleepers.size() >= count; });
}

// ---------------------------------------------------------------------------------------------
// CancelToken

struct CancelToken::Subscription::State {
    // Guards callbacks and next_id and pairs with cv. The flag is atomic so that is_cancelled()
    // can read it without this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id) {}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Removes the current registration first; overwriting m_state alone would leave its
        // callback listed with nothing to erase it.
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
    }
    return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
    if (!m_state) return;
    {
        // cancel() runs callbacks under this mutex, so once reset() returns the callback is
        // neither running nor going to run. For the same reason a callback must not reset a
        // subscription of its own token: the mutex is not recursive.
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->callbacks, [&](const auto& c) { return c.first == m_id; });
    }
    m_state.reset();
}

CancelToken::CancelToken() : m_state(std::make_shared<Subscription::State>()) {}

void CancelToken::cancel() const {
    std::lock_guard lock(m_state->mutex);
    // exchange returns the previous value, so only the first cancel runs the callbacks. The flag
    // is set before they run, so a waiter they wake already finds the token cancelled.
    if (m_state->cancelled.exchange(true)) return;
    for (auto& [id, callback] : m_state->callbacks) callback();
    m_state->callbacks.clear();
    m_state->cv.notify_all();
}

bool CancelToken::is_cancelled() const noexcept { return m_state->cancelled.load(); }

bool CancelToken::wait_until(Instant deadline) const {
    // cancel() sets the flag under this mutex, so it cannot fall between a waiter's check and its
    // sleep.
    std::unique_lock lock(m_state->mutex);
    if (deadline == never) {
        m_state->cv.wait(lock, [&] { return m_state->cancelled.load(); });
        return true;
    }
    // Gives the flag's state at the end: false means the deadline passed without a cancellation.
    return m_state->cv.wait_until(lock, deadline, [&] { return m_state->cancelled.load(); });
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> callback) const {
    std::lock_guard lock(m_state->mutex);
    // Holding the lock settles the race with cancel(): it either finds the callback in the list or
    // is noticed here. In the latter case the callback runs at once on the calling thread, still
    // under the mutex, and the subscription returned is empty.
    if (m_state->cancelled.load()) {
        callback();
        return {};
    }
    auto id = m_state->next_id++;
    m_state->callbacks.emplace_back(id, std::move(callback));
    return Subscription(m_state, id);
}

// ---------------------------------------------------------------------------------------------
// Channels

const char* to_string(RecvError error) {
    switch (error) {
    case RecvError::empty: return "empty";
    case RecvError::timeout: return "timeout";
    case RecvError::closed: return "closed";
    case RecvError::cancelled: return "cancelled";
    }
    return "?";
}

const char* to_string(SendError error) {
    switch (error) {
    case SendError::full: return "full";
    case SendError::timeout: return "timeout";
    case SendError::closed: return "closed";
    case SendError::cancelled: return "cancelled";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// SkipTimer

SkipTimer::SkipTimer(Duration period, Instant start) : m_period(period), m_next(start) {
    if (period <= Duration::zero()) qlog::panic("timer period must be non-zero");
}

bool SkipTimer::poll(Instant now) {
    if (now < m_next) return false;
    // With m_next 50, a period of 20 and now 95, missed is 2 and the next deadline is 110. The
    // ticks at 70 and 90 are skipped, and the timer stays on its original grid.
    auto missed = (now - m_next) / m_period;
    m_next += m_period * (missed + 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Threads

void set_current_thread_name(std::string_view name) { qlog::set_thread_name(name); }

namespace detail {

// Call only from within a catch handler: the bare throw raises the current exception again to
// recover its type, and with none in flight it ends in std::terminate. Types not derived from
// std::exception keep the default text.
void log_current_exception(std::string_view message, std::string_view field, std::string_view value) noexcept {
    std::string error = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
    }
    try {
        qlog::error("runtime", message, {{field, value}, {"error", error}});
    } catch (...) {
        // Nothing more can be done: logging itself failed (out of memory).
    }
}

void thread_start_failed(std::string_view name, const std::exception& e) {
    qlog::panic("failed to spawn thread" + (name.empty() ? std::string() : " " + std::string(name)) + ": " + e.what());
}

// Returns only after body has finished, so body may refer to the caller's locals.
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
        // A thread still held is joined before its handle is replaced, so the assignment can block
        // until it ends.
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
    // A thread waiting for its own end would never finish, so this is caught before pthread_join.
    if (is_current()) qlog::panic("a thread cannot join itself");
    // pthread calls return the error code rather than setting errno, hence strerror(rc).
    const int rc = pthread_join(m_handle->thread, nullptr);
    if (rc != 0) qlog::panic(std::string("thread join failed: ") + std::strerror(rc));
    // A joined pthread_t must not be used again; without the handle a second join panics instead.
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
    // Name and body go on the heap because the new thread may read them after this function has
    // returned.
    auto job = std::make_unique<Job>(Job{std::move(name), std::move(body)});
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes.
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
    // The pointer is only lent here: if creation fails, job still owns the object and frees it on
    // return. A rejected stack size skips creation and reports its error the same way.
    if (rc == 0) rc = pthread_create(&thread, &attr, entry, job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return unexpected(std::string(std::strerror(rc)));
    // The thread may have finished and freed the job by now; release() only clears the pointer and
    // does not touch the object.
    job.release(); // the thread owns it now
    StackThread started;
    started.m_handle = std::make_unique<StackThread::Handle>(StackThread::Handle{thread});
    return started;
}

void ThreadSet::add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(m_mutex);
    // Joins and drops finished threads on each add, so the list does not grow with every thread
    // ever started. The join happens under m_mutex, so a thread should set its done flag as its
    // last step, or add() waits for whatever follows.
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
        // The joins below run without m_mutex, so ending threads can still call add() or size(). A
        // thread added after the swap is not joined by this call.
        threads.swap(m_threads);
    }
    // Every stop is requested before the first join, so the threads wind down side by side rather
    // than one after another.
    for (auto& entry : threads) entry.thread.request_stop();
    for (auto& entry : threads) {
        if (!entry.thread.joinable()) continue;
        // Joining the calling thread would throw std::system_error, so it is detached instead.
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
    // Nothing notifies woken; a stop request wakes it through the token. The predicate is
    // constantly false, so spurious wake-ups go back to waiting.
    if (deadline == never) woken.wait(lock, stop, [] { return false; });
    else woken.wait_until(lock, stop, deadline, [] { return false; });
    // True means the deadline passed with no stop requested; if both happened, the stop wins.
    return !stop.stop_requested();
}

} // namespace qrt
