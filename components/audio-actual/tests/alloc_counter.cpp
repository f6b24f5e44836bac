/*
 * The flag belongs to each thread but the count is shared and only grows, so a test compares two
 * readings.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
std::atomic<std::size_t> g_count{0};
} // namespace

namespace alloc_counter {
void count_this_thread(bool on) { t_counting = on; }
std::size_t counted() { return g_count.load(); }
} // namespace alloc_counter

#if ALLOC_COUNTER_ACTIVE
void* operator new(std::size_t n) {
    if (t_counting) g_count.fetch_add(1);
    // malloc(0) may return null, which would pass for exhausted memory here, so a zero-byte
    // request asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
