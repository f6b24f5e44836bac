// Runs the GTK main loop in small steps until a condition holds.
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

inline void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}
