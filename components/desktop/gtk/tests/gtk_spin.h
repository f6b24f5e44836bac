// Runs the GTK main loop in small steps until a condition holds, or until the events the X
// server has sent so far are handled.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtk/gtk.h>

inline bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Handles every event the X server has sent so far: the round trip puts them all in the queue.
inline void spin_settled() {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}
