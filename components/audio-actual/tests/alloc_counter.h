// Counts operator-new calls made by threads that ask for it (replaces the global operator new of
// the test executable; off under the sanitizers, which own the allocator).
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ALLOC_COUNTER_ACTIVE 0
#else
#define ALLOC_COUNTER_ACTIVE 1
#endif

#include <cstddef>

namespace alloc_counter {
void count_this_thread(bool on);
std::size_t counted();
} // namespace alloc_counter
