/*
 * Wraps a non-blocking eventfd as a wake-up flag: a write adds one to the kernel counter and makes
 * the descriptor readable until a read resets it.
 */
#include "runtime/notifier.h"

#include "log/log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qrt {

Notifier::Notifier() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0) qlog::panic(std::string("eventfd failed: ") + std::strerror(errno));
}

Notifier::~Notifier() { ::close(m_fd); }

void Notifier::notify() noexcept {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which still reads as fired.
    [[maybe_unused]] auto n = ::write(m_fd, &one, sizeof one);
}

// One read clears any number of notifies; with none pending it fails instead of blocking.
bool Notifier::drain() noexcept {
    std::uint64_t value = 0;
    return ::read(m_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

} // namespace qrt
