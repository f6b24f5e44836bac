// Timing card windows from the call that shows a card to the X server mapping its window: the
// first card of the process, then warm cards, each withdrawn before the next. Main thread of
// a GTK program under a display; header-only, for the benchmarks.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace qcard::bench {

namespace detail {
inline std::chrono::steady_clock::time_point mapped_at;
inline bool mapped = false;
inline gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    if (GTK_IS_WINDOW(g_value_get_object(&values[0]))) {
        mapped_at = std::chrono::steady_clock::now();
        mapped = true;
    }
    return TRUE;
}
} // namespace detail

// Shows card `i` with `show`, waits for its window to map, withdraws it with `withdraw` and
// lets the closing run out; prints the first card's time and the warm ones' p50, p95 and max.
inline void print_time_to_map(const char* what, const std::function<void(int i)>& show,
                              const std::function<void()>& withdraw, int warm_count = 50) {
    using Clock = std::chrono::steady_clock;
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, detail::on_map_event, nullptr,
                               nullptr);
    std::vector<double> times;
    for (int i = 0; i <= warm_count; ++i) {
        detail::mapped = false;
        auto t0 = Clock::now();
        show(i);
        while (!detail::mapped) g_main_context_iteration(nullptr, TRUE);
        times.push_back(std::chrono::duration<double, std::milli>(detail::mapped_at - t0).count());
        withdraw();
        auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    }
    std::vector<double> warm(times.begin() + 1, times.end());
    std::sort(warm.begin(), warm.end());
    auto pct = [&](double q) { return warm[static_cast<std::size_t>(q * double(warm.size() - 1) + 0.5)]; };
    std::printf("%s, first card: %.1f ms\nwarm (%d): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", what, times.front(),
                warm_count, pct(0.5), pct(0.95), warm.back());
}

} // namespace qcard::bench
