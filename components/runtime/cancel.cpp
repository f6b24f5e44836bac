/*
 * Implements a cancellation flag shared by all copies of a token through one reference-counted
 * state. A single mutex orders setting the flag, running callbacks, and adding or removing them. A
 * callback is therefore either removed in time or has finished before its removal returns.
 */
#include "runtime/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace qrt {

struct CancelToken::Subscription::State {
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
        // The callback registered so far is removed first; otherwise it would stay registered with
        // no owner.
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
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->callbacks, [&](const auto& c) { return c.first == m_id; });
    }
    // Done after the lock is released, since this may be the last reference and would then destroy
    // the mutex.
    m_state.reset();
}

CancelToken::CancelToken() : m_state(std::make_shared<Subscription::State>()) {}

void CancelToken::cancel() const {
    std::lock_guard lock(m_state->mutex);
    // Only the first call gets past this line, so callbacks run once.
    if (m_state->cancelled.exchange(true)) return;
    for (auto& [id, callback] : m_state->callbacks) callback();
    m_state->callbacks.clear();
    m_state->cv.notify_all();
}

bool CancelToken::is_cancelled() const noexcept { return m_state->cancelled.load(); }

bool CancelToken::wait_until(Instant deadline) const {
    std::unique_lock lock(m_state->mutex);
    if (deadline == never) {
        m_state->cv.wait(lock, [&] { return m_state->cancelled.load(); });
        return true;
    }
    // The predicate handles spurious wake-ups and a token set before the wait began.
    return m_state->cv.wait_until(lock, deadline, [&] { return m_state->cancelled.load(); });
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> callback) const {
    std::lock_guard lock(m_state->mutex);
    // Checked under the same lock as the registration, so cancel() cannot slip in between and miss
    // the callback.
    if (m_state->cancelled.load()) {
        callback();
        return {};
    }
    auto id = m_state->next_id++;
    m_state->callbacks.emplace_back(id, std::move(callback));
    return Subscription(m_state, id);
}

} // namespace qrt
