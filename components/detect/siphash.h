// SipHash with 64-bit output (Aumasson and Bernstein), the keyed hash that names accessible
// objects stably across reads. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace detect {

// SipHash-c-d of `message` under the 128-bit key (k0, k1), little-endian as in the paper.
std::uint64_t siphash(std::string_view message, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

inline std::uint64_t siphash13(std::string_view message, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return siphash(message, k0, k1, 1, 3);
}

} // namespace detect
