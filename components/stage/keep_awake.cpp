/*
 * Turns a wanted flag into at most one inhibition, as a machine of three phases: idle, pending
 * while a request is unanswered, and held once its cookie is in. update changes the phase under
 * the mutex and calls the inhibitor after unlocking; answered settles the pending phase when the
 * reply comes. Both work on one shared state, which the reply reaches through a weak pointer.
 */
#include "stage/keep_awake.h"

namespace qstage {

struct KeepAwake::State {
    mutable std::mutex mutex;
    std::shared_ptr<Inhibitor> inhibitor;
    enum class Phase { idle, pending, held } phase = Phase::idle;
    std::uint32_t cookie = 0;
    // Recorded even while a request is pending, so that answered can tell whether the cookie is
    // still needed.
    bool wanted = false;
};

KeepAwake::KeepAwake() : m_state(std::make_shared<State>()) {}

void KeepAwake::use(std::shared_ptr<Inhibitor> inhibitor) {
    std::lock_guard lock(m_state->mutex);
    m_state->inhibitor = std::move(inhibitor);
}

void KeepAwake::update(bool wanted) {
    std::shared_ptr<Inhibitor> inhibitor;
    std::optional<std::uint32_t> release;
    bool ask = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->wanted = wanted;
        if (!m_state->inhibitor) return;
        inhibitor = m_state->inhibitor;
        if (wanted && m_state->phase == State::Phase::idle) {
            // Set before the request goes out, so that a second update(true) in the meantime asks
            // for nothing.
            m_state->phase = State::Phase::pending;
            ask = true;
        } else if (!wanted && m_state->phase == State::Phase::held) {
            m_state->phase = State::Phase::idle;
            release = m_state->cookie;
        }
    }
    // Outside the lock: an inhibitor may answer at once, on this thread.
    if (ask) {
        std::weak_ptr<State> weak = m_state;
        inhibitor->inhibit([weak](std::optional<std::uint32_t> cookie) { answered(weak, cookie); });
    }
    if (release) inhibitor->uninhibit(*release);
}

void KeepAwake::answered(const std::weak_ptr<State>& weak, std::optional<std::uint32_t> cookie) {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<Inhibitor> inhibitor;
    {
        std::lock_guard lock(state->mutex);
        if (state->phase != State::Phase::pending) return;
        if (!cookie) {
            state->phase = State::Phase::idle; // the next update tries again
            return;
        }
        if (state->wanted) {
            state->phase = State::Phase::held;
            state->cookie = *cookie;
            return;
        }
        // Reached by update(true), then update(false) before the answer: update released nothing
        // because no cookie was held, so the one arriving now is given back here.
        state->phase = State::Phase::idle;
        inhibitor = state->inhibitor;
    }
    if (inhibitor) inhibitor->uninhibit(*cookie);
}

std::optional<std::uint32_t> KeepAwake::held() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->phase == State::Phase::held) return m_state->cookie;
    return std::nullopt;
}

} // namespace qstage
