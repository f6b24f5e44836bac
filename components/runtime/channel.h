// Queues between threads.
//
// - channel<T>(capacity) / unbounded_channel<T>(): multi-producer, single-consumer queues.
//   Senders are counted: when the last Sender is gone and the queue is empty the receiver sees
//   RecvError::closed. Dropping the Receiver drops what is queued and makes every send fail.
// - oneshot<T>(): one value from one sender to one receiver.
//
// Any thread.
#pragma once

#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/notifier.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace qrt {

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

} // namespace qrt
