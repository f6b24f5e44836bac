// The GTK main thread and its loop. The main thread owns every window, web view, menu and card;
// other threads reach it only through `post`. Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace qrt {

// Marks the calling thread as the main thread (the shell does it when its application runs).
void mark_main_thread();
bool is_main_thread();

// GLib's default and default-idle source priorities.
inline constexpr int main_loop_priority = 0;
inline constexpr int main_loop_idle_priority = 200;

// Runs `fn` on the main loop (the default GLib context), never inline, so posts run in the
// order made at one priority. The closure is freed there, or when the context is torn down
// without running it; an exception it throws is logged and goes no further.
void post(std::function<void()> fn, int priority = main_loop_priority);
// The same, once `delay` has passed.
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

} // namespace qrt
