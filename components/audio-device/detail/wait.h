// Waiting for one answer of the server: the flag is tested at once, then every 10 ms, until
// a whole second has passed since the request.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace audio_device::detail {

inline bool wait_for_flag(const std::atomic<bool>& done,
                          std::chrono::steady_clock::time_point requested,
                          std::chrono::milliseconds limit = std::chrono::seconds(1)) {
    while (!done.load()) {
        if (std::chrono::steady_clock::now() - requested >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace audio_device::detail
