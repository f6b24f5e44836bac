/*
 * Runs the floating-recorder loop on its own thread: wait, check for the stop, then let
 * FloaterTurns::turn choose at most one window action from the port's answers and the shared
 * flags. In a turn the user's pin outranks the main window's focus, and the focus outranks the
 * meeting app.
 */
#include "page/floater.h"

#include "runtime/thread.h"

#include <string>

namespace quelto {

void FloaterTurns::turn(FloaterPort& port) {
    bool recording = port.recording();
    // Compared before the setting is read, so a start or end is noted even while the floating
    // recorder is switched off.
    if (recording != m_was_recording) {
        // A new recording, or the end of one, forgets the user's pin and dismissal.
        m_flags.dismissed.store(false);
        m_flags.pinned.store(false);
        m_was_recording = recording;
    }
    if (!recording) return;
    if (!port.floating_recorder()) return;

    // No answer counts as unfocused, which also clears opened_from_main.
    bool main_focused = port.main_focused().value_or(false);
    if (!main_focused) m_flags.opened_from_main.store(false);
    bool recorder = port.recorder_exists();

    if (m_flags.pinned.load()) {
        // Comparing the optional with false skips a missing answer: the window is shown only when
        // it is known to be hidden.
        if (recorder && port.recorder_visible() == false) port.show_recorder();
        return;
    }
    if (main_focused) {
        if (recorder && !m_flags.opened_from_main.load()) port.close_recorder();
        return;
    }
    if (port.meeting_app_active() && !m_flags.dismissed.load()) {
        if (!recorder) port.ask_page_to_open();
        else if (port.recorder_visible() == false) port.show_recorder();
        return;
    }
    if (recorder && port.recorder_visible() == true) port.hide_recorder();
}

std::unique_ptr<Floater> Floater::start(std::shared_ptr<FloaterPort> port, std::shared_ptr<RecorderFlags> flags,
                                        const qrt::Clock& clock, std::chrono::milliseconds period,
                                        qrt::CancelToken stop) {
    std::unique_ptr<Floater> f(new Floater());
    f->m_stop = std::move(stop);
    // Without this subscription a stop could not end the endless wait below, and the destructor's
    // join would hang.
    f->m_wake_on_stop = f->m_stop.notify_on_cancel(f->m_wake);
    // The thread borrows the clock and m_wake: the clock must outlive this object, and m_wake does
    // outlive the thread because the destructor joins first.
    f->m_thread = qrt::spawn_named("quelto-floater", [port = std::move(port), flags = std::move(flags), &clock, period,
                                                      stop = f->m_stop, wake = &f->m_wake] {
        FloaterTurns turns(*flags);
        const auto watch = port->watch_recording_starts([wake] { wake->notify(); });
        for (bool turned = false;; turned = true) {
            // The first pass waits one period even with a watch, since a recording may already be
            // running and no turn has looked yet.
            if (watch && turned && !turns.recording_seen()) {
                clock.wait(*wake, qrt::never); // a recording start or the stop
            } else {
                // An early wake does not shorten the period: with 700 ms, a wake at 200 ms leads
                // to another wait for the remaining 500.
                auto due = clock.now() + period;
                while (clock.now() < due && !stop.is_cancelled()) clock.wait(*wake, due);
            }
            if (stop.is_cancelled()) return;
            turns.turn(*port);
        }
    });
    return f;
}

Floater::~Floater() {
    m_stop.cancel();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace quelto
