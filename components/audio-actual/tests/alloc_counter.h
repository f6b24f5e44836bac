// Counts operator-new calls made by threads that ask for it (replaces the global operator new of
// the test executable; off under ThreadSanitizer, which owns the allocator).
#pragma once

#include <cstddef>

namespace alloc_counter {
void count_this_thread(bool on);
std::size_t counted();
} // namespace alloc_counter
