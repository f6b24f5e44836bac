// Small concurrency toolkit for the background work of the program (no GTK, no GLib).
//
// - Notifier: an eventfd-backed wake-up flag. notify() is one write(2): lock-free, allocation-free
//   and async-signal-safe, so real-time audio threads may call it.
// - Clock: the monotonic clock every timed wait goes through. steady() is the real one;
//   ManualClock lets tests move time by hand and see who is sleeping.
// - CancelToken: a shared flag, set once, that wakes every waiter and subscriber.
// - channel<T>(capacity) / unbounded_channel<T>(): multi-producer, single-consumer queues.
//   Senders are counted: when the last Sender is gone and the queue is empty the receiver sees
//   RecvError::closed. Dropping the Receiver drops what is queued and makes every send fail.
// - oneshot<T>(): one value from one sender to one receiver.
// - SkipTimer: a periodic deadline whose first tick is due at once; missed ticks are skipped.
// - Expected<T, E>: a value or an error (the subset of C++23 std::expected we use).
// - spawn_named / spawn_detached / run_with_stack / ThreadSet: the one way the program starts
//   a thread.
//   Each carries its full name in logs (the OS name is cut to 15 bytes); a body that throws is
//   logged ("thread_failed") and the process stays up; a thread that cannot be started is a
//   broken invariant (panics).
// - guarded: runs a program hook from a C callback (GLib, WebKit, PulseAudio, PipeWire), where
//   an exception must never unwind; a throw is logged ("callback_failed").
//
// Every public call may be made from any normal thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qrt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// A deadline that never passes.
inline constexpr Instant never = Instant::max();

// ---------------------------------------------------------------------------------------------
// Expected: errors as values between components.

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class Expected {
public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> e) : m_v(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return m_v.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() & { return std::get<1>(m_v); }
    const E& error() const& { return std::get<1>(m_v); }
    E&& error() && { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, E> m_v;
};

// ---------------------------------------------------------------------------------------------
// Notifier

class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Marks the notifier as fired. Real-time safe.
    void notify() noexcept;
    // Clears the fired state; returns whether it was fired.
    bool drain() noexcept;
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

// ---------------------------------------------------------------------------------------------
// Clocks

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Blocks until one of `sources` fires or `deadline` has passed by this clock. Fired sources
    // are drained. Returns may be spurious: callers re-check their own conditions.
    virtual void wait(std::span<Notifier* const> sources, Instant deadline) const = 0;

    void wait(Notifier& source, Instant deadline) const {
        Notifier* one[] = {&source};
        wait(std::span<Notifier* const>(one), deadline);
    }
};

// The process's monotonic clock.
const Clock& steady();

// Time that moves only when a test moves it. Threads waiting in wait() are "sleepers"; a test
// can wait until the threads it expects are asleep and then jump to the earliest deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1000));
    ~ManualClock() override;

    Instant now() const override;
    void wait(std::span<Notifier* const> sources, Instant deadline) const override;
    using Clock::wait;

    void advance(Duration by);
    void advance_to(Instant when);
    // Moves to the earliest deadline of the current sleepers; false when none has one.
    bool advance_to_next_deadline();
    std::size_t sleepers() const;
    std::optional<Instant> next_deadline() const;
    // The deadlines of the current sleepers (`never` for those without one), in no order.
    std::vector<Instant> deadlines() const;
    // Waits (in real time) until at least `count` threads sleep in wait().
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

private:
    struct Sleeper {
        Instant deadline;
        Notifier* wake;
    };
    void wake_due_locked();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Instant m_now;
    mutable std::vector<Sleeper*> m_sleepers;
};

// ---------------------------------------------------------------------------------------------
// Cancellation

class CancelToken {
public:
    // An RAII registration; the callback never runs after the Subscription is destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();
        void reset();

    private:
        friend class CancelToken;
        struct State;
        Subscription(std::shared_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::shared_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    // A fresh, unset token; copies share it.
    CancelToken();

    void cancel() const;
    bool is_cancelled() const noexcept;
    // Waits for cancellation by the real clock; returns whether the token is set.
    bool wait_until(Instant deadline) const;
    void wait() const { wait_until(never); }

    // Runs `callback` once when the token is set (at once, on this thread, if it already is).
    // The callback runs under the token's lock: keep it short and never touch the token in it.
    [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;
    [[nodiscard]] Subscription notify_on_cancel(Notifier& notifier) const {
        return on_cancel([&notifier] { notifier.notify(); });
    }

private:
    std::shared_ptr<Subscription::State> m_state;
};

// ---------------------------------------------------------------------------------------------
// Channels

enum class RecvError { empty, timeout, closed, cancelled };
enum class SendError { full, timeout, closed, cancelled };

const char* to_string(RecvError error);
const char* to_string(SendError error);

// A received value or why there is none.
template <class T>
class RecvResult {
public:
    RecvResult(T value) : m_value(std::move(value)) {}
    RecvResult(RecvError error) : m_value(error) {}

    bool has_value() const noexcept { return m_value.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    const T& value() const& { return std::get<0>(m_value); }
    T& operator*() & { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    // Only meaningful when there is no value.
    RecvError error() const { return has_value() ? RecvError::empty : std::get<1>(m_value); }

private:
    std::variant<T, RecvError> m_value;
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity; // 0 = unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    Notifier* receiver_notifier = nullptr;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }
    void wake_receiver() {
        readable.notify_one();
        if (receiver_notifier) receiver_notifier->notify();
    }
};

// While the result lives, cancelling `cancel` (when given) wakes every waiter on `state`'s
// condition `which`. The callback only takes the channel lock; callers never hold it while
// subscribing.
template <class T>
CancelToken::Subscription wake_on_cancel(const std::shared_ptr<ChannelState<T>>& state, const CancelToken* cancel,
                                         std::condition_variable ChannelState<T>::*which) {
    if (!cancel) return {};
    std::weak_ptr<ChannelState<T>> weak = state;
    return cancel->on_cancel([weak, which] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            (s.get()->*which).notify_all();
        }
    });
}

} // namespace detail

template <class T>
class Receiver;

// The sending end. Copies count as further senders.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) { acquire(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { release(); }

    bool valid() const noexcept { return m_state != nullptr; }
    // Drops this sender now (the receiver sees the end when it was the last).
    void reset() {
        release();
        m_state.reset();
    }

    // Waits while the channel is full. False when the receiver is gone (the value is dropped).
    bool send(T value) const { return !send_impl(value, never, nullptr).has_value(); }
    // Moves `value` only on success.
    std::optional<SendError> try_send(T&& value) const {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->receiver_alive) return SendError::closed;
        if (m_state->full()) return SendError::full;
        m_state->queue.push_back(std::move(value));
        m_state->wake_receiver();
        return std::nullopt;
    }
    // Waits for room until the deadline (real clock) or until `cancel` is set.
    std::optional<SendError> send_until(T&& value, Instant deadline,
                                        const CancelToken* cancel = nullptr) const {
        return send_impl(value, deadline, cancel);
    }
    std::optional<SendError> send(T&& value, const CancelToken& cancel) const {
        return send_impl(value, never, &cancel);
    }
    // The receiver is gone.
    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    void acquire() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void release() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->wake_receiver();
    }

    std::optional<SendError> send_impl(T& value, Instant deadline, const CancelToken* cancel) const {
        auto sub = detail::wake_on_cancel(m_state, cancel, &detail::ChannelState<T>::writable);
        std::unique_lock lock(m_state->mutex);
        for (;;) {
            if (!m_state->receiver_alive) return SendError::closed;
            if (cancel && cancel->is_cancelled()) return SendError::cancelled;
            if (!m_state->full()) break;
            if (deadline == never) {
                m_state->writable.wait(lock);
            } else if (m_state->writable.wait_until(lock, deadline) == std::cv_status::timeout &&
                       m_state->full()) {
                return SendError::timeout;
            }
        }
        m_state->queue.push_back(std::move(value));
        m_state->wake_receiver();
        return std::nullopt;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving end; move-only. Destroying it closes the channel.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { close(); }

    bool valid() const noexcept { return m_state != nullptr; }

    // Blocks for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        auto r = recv_impl(never, nullptr);
        if (!r) return std::nullopt;
        return std::move(r).value();
    }
    RecvResult<T> try_recv() {
        std::lock_guard lock(m_state->mutex);
        return take_locked();
    }
    // Waits until the deadline by the real clock: timeout, closed or a value.
    RecvResult<T> recv_until(Instant deadline, const CancelToken* cancel = nullptr) {
        return recv_impl(deadline, cancel);
    }
    RecvResult<T> recv(const CancelToken& cancel) { return recv_impl(never, &cancel); }

    // Every sender is gone (values may still be queued).
    bool is_disconnected() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0;
    }
    std::size_t size() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }
    // `notifier` fires on every send and when the last sender goes; nullptr stops that. The
    // notifier must outlive the registration.
    void set_notifier(Notifier* notifier) {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_notifier = notifier;
        if (notifier && (!m_state->queue.empty() || m_state->senders == 0)) notifier->notify();
    }
    // Drops everything queued; later sends fail.
    void close() {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->receiver_notifier = nullptr;
            dropped.swap(m_state->queue);
            m_state->writable.notify_all();
        }
        m_state.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    RecvResult<T> take_locked() {
        if (!m_state->queue.empty()) {
            T value = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            m_state->writable.notify_one();
            return RecvResult<T>(std::move(value));
        }
        return m_state->senders == 0 ? RecvError::closed : RecvError::empty;
    }

    RecvResult<T> recv_impl(Instant deadline, const CancelToken* cancel) {
        auto sub = detail::wake_on_cancel(m_state, cancel, &detail::ChannelState<T>::readable);
        std::unique_lock lock(m_state->mutex);
        for (;;) {
            if (cancel && cancel->is_cancelled()) return RecvError::cancelled;
            auto r = take_locked();
            if (r || r.error() == RecvError::closed) return r;
            if (deadline == never) {
                m_state->readable.wait(lock);
            } else if (m_state->readable.wait_until(lock, deadline) == std::cv_status::timeout) {
                auto last = take_locked();
                if (last || last.error() == RecvError::closed) return last;
                return RecvError::timeout;
            }
        }
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `capacity` (at least 1) values; senders wait while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(0);
}

// ---------------------------------------------------------------------------------------------
// One-shot slot

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(Sender<T> inner) : m_inner(std::move(inner)) {}
    // Delivers the value; false when the receiver is gone (the value is then destroyed here).
    bool send(T value) {
        if (!m_inner.valid()) return false;
        bool ok = !m_inner.try_send(std::move(value)).has_value();
        m_inner.reset();
        return ok;
    }
    bool valid() const noexcept { return m_inner.valid(); }

private:
    Sender<T> m_inner;
};

// The receiving end: try_recv/recv_until give the value, `empty` while it may still come, or
// `closed` when the sender went away without sending.
template <class T>
using OneShotReceiver = Receiver<T>;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto [tx, rx] = channel<T>(1);
    return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

// ---------------------------------------------------------------------------------------------
// Periodic timer

// Ticks every `period` from `start` (the first tick is due at `start`). A tick taken late does
// not make up the ones it missed: the next falls on the first period boundary after now.
class SkipTimer {
public:
    // A period of zero is a broken invariant (panics).
    SkipTimer(Duration period, Instant start);
    Instant deadline() const noexcept { return m_next; }
    Duration period() const noexcept { return m_period; }
    // Takes the due tick, if any.
    bool poll(Instant now);

private:
    Duration m_period;
    Instant m_next;
};

// ---------------------------------------------------------------------------------------------
// Threads

// Starts a thread that knows its full name (qlog::thread_name) and carries the first 15 bytes as
// its OS name. The returned jthread requests stop and joins when destroyed. A body that throws
// is logged (target "runtime", "thread_failed") and only that thread ends. An empty name
// leaves the thread unnamed: it keeps the OS name it inherits and logs as "?".
template <class F>
std::jthread spawn_named(std::string name, F&& body);

// The same for a thread nobody joins: it must own everything it touches (or hold it weakly).
template <class F>
void spawn_detached(std::string name, F&& body);

// spawn_detached for a caller that handles a thread that cannot be started itself (an ordinary
// failure, or a panic with its own message): gives the system's error text instead of
// panicking (the body is then dropped).
template <class F>
std::optional<std::string> try_spawn_detached(std::string name, F&& body);

// An owned thread with a stack size of its own (std::thread cannot set one). Joined when
// destroyed unless joined or detached before.
class StackThread {
public:
    StackThread() = default;
    StackThread(StackThread&& other) noexcept;
    StackThread& operator=(StackThread&& other) noexcept;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    ~StackThread();

    bool joinable() const noexcept { return m_handle != nullptr; }
    // Whether the calling thread is this one.
    bool is_current() const noexcept;
    void join();
    void detach();

private:
    friend Expected<StackThread, std::string> start_with_stack(std::string, std::size_t, std::function<void()>);
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

Expected<StackThread, std::string> start_with_stack(std::string name, std::size_t stack_bytes,
                                                    std::function<void()> body);

// spawn_named with a given stack size, for a caller that handles a thread that cannot be
// started itself: gives the system's error text instead of panicking.
template <class F>
Expected<StackThread, std::string> try_spawn_with_stack(std::string name, std::size_t stack_bytes, F&& body);

// Runs body on a new named thread with the given stack size and waits for it; returns its
// value, and rethrows what it threw.
template <class F>
auto run_with_stack(std::string name, std::size_t stack_bytes, F&& body) -> std::invoke_result_t<F&>;

// Runs a program hook called from C code. An exception is logged (target "runtime",
// "callback_failed", with `where`) and `fallback` is returned instead.
template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
R guarded(std::string_view where, F&& body, R fallback = R{}) noexcept;
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(std::string_view where, F&& body) noexcept;

void set_current_thread_name(std::string_view name);

// Sleeps until `deadline` by the real clock, or until `stop` is requested: false then.
bool sleep_until(std::stop_token stop, Instant deadline);
inline bool sleep_for(std::stop_token stop, Duration length) {
    return sleep_until(stop, std::chrono::steady_clock::now() + length);
}

// The owner of short-lived threads started one by one (a delayed check, a wait on something
// else): join_all (or destruction) asks each to stop and joins it. Finished threads are
// joined whenever a new one starts, so a long run keeps none of them around. A thread should
// never hold the last share of the set that joins it (if it does, it is let go, not joined).
class ThreadSet {
public:
    ThreadSet() = default;
    ~ThreadSet() { join_all(); }
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Starts `body` as spawn_named does (given the stop token when it takes one).
    template <class F>
    void spawn(std::string name, F&& body);
    // Asks every thread to stop and waits for it. Threads started later are joined later.
    void join_all();
    std::size_t size();

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void add(std::jthread thread, std::shared_ptr<std::atomic<bool>> done);

    std::mutex m_mutex;
    std::vector<Entry> m_threads;
};

namespace detail {
// Logs the exception in flight; called from a catch block.
void log_current_exception(std::string_view message, std::string_view field, std::string_view value) noexcept;
// Panics when a thread cannot be created (std::system_error from the constructor).
[[noreturn]] void thread_start_failed(std::string_view name, const std::exception& e);
void run_on_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

template <class F>
auto named_body(std::string name, F&& body) {
    return [name = std::move(name), body = std::forward<F>(body)](auto... stop) mutable {
        if (!name.empty()) set_current_thread_name(name);
        try {
            body(stop...);
        } catch (...) {
            log_current_exception("thread_failed", "thread", name.empty() ? std::string_view("?") : name);
        }
    };
}
} // namespace detail

template <class F>
std::jthread spawn_named(std::string name, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    try {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
            return std::jthread([run = std::move(run)](std::stop_token st) mutable { run(st); });
        else
            return std::jthread([run = std::move(run)](std::stop_token) mutable { run(); });
    } catch (const std::exception& e) {
        detail::thread_start_failed(name, e);
    }
}

template <class F>
void ThreadSet::spawn(std::string name, F&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    add(spawn_named(std::move(name),
                    [done, body = std::forward<F>(body)](std::stop_token stop) mutable {
                        struct Done {
                            std::atomic<bool>& flag;
                            ~Done() { flag.store(true); }
                        } mark{*done};
                        if constexpr (std::is_invocable_v<F&, std::stop_token>) body(stop);
                        else body();
                    }),
        done);
}

template <class F>
void spawn_detached(std::string name, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        detail::thread_start_failed(name, e);
    }
}

template <class F>
std::optional<std::string> try_spawn_detached(std::string name, F&& body) {
    auto run = detail::named_body(std::move(name), std::forward<F>(body));
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

template <class F>
Expected<StackThread, std::string> try_spawn_with_stack(std::string name, std::size_t stack_bytes, F&& body) {
    auto run = detail::named_body(name, std::forward<F>(body));
    return start_with_stack(std::move(name), stack_bytes, [run = std::move(run)]() mutable { run(); });
}

template <class F>
auto run_with_stack(std::string name, std::size_t stack_bytes, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        detail::run_on_stack(name, stack_bytes, [&] {
            try { body(); } catch (...) { failure = std::current_exception(); }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        detail::run_on_stack(name, stack_bytes, [&] {
            try { result.emplace(body()); } catch (...) { failure = std::current_exception(); }
        });
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

template <class F, class R>
    requires(!std::is_void_v<R>)
R guarded(std::string_view where, F&& body, R fallback) noexcept {
    try {
        return body();
    } catch (...) {
        detail::log_current_exception("callback_failed", "where", where);
        return fallback;
    }
}

template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(std::string_view where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        detail::log_current_exception("callback_failed", "where", where);
    }
}

} // namespace qrt
