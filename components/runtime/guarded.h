// A value behind its own mutex: lock() for a scoped view, copy/set/take for one-step access.
// Any thread.
#pragma once

#include <mutex>
#include <utility>

namespace qrt {

template <class T>
class Guarded {
public:
    class Locked {
    public:
        explicit Locked(Guarded& owner) : m_lock(owner.m_mutex), m_value(&owner.m_value) {}
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    Locked lock() { return Locked(*this); }
    T copy() {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    // Takes the value out, leaving a default one.
    T take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, T{});
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

} // namespace qrt
