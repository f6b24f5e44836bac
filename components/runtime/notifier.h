// Notifier: an eventfd-backed wake-up flag that clocks and channels wait on. notify() is one
// write(2): lock-free, allocation-free and async-signal-safe, so real-time audio threads may
// call it. Any thread.
#pragma once

namespace qrt {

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

} // namespace qrt
