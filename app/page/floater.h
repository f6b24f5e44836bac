// The floating-recorder loop. Every turn, while a recording runs and the floating_recorder
// setting is on, it keeps the recorder window in step with where the user works: shown (or
// asked of the page with "pip_open") while the main window lacks the focus and a meeting app is
// active, hidden when none is, closed when the main window has the focus again. It never
// creates, moves or raises a window. It sees windows and state only through a port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/app_state.h"
#include "page/recorder_flags.h"
#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/notifier.h"

namespace quelto {

inline constexpr std::chrono::milliseconds floater_period{700};

// What one turn reads and does. Called on the loop's thread only; questions may block on the
// main thread, and no lock is held while they do.
class FloaterPort {
public:
    virtual ~FloaterPort() = default;
    virtual bool recording() = 0;
    virtual bool floating_recorder() = 0;
    virtual bool meeting_app_active() = 0;
    // Whether the main window has the input focus; nothing without a main window or an answer.
    virtual std::optional<bool> main_focused() = 0;
    virtual bool recorder_exists() = 0;
    // Nothing when the recorder window is gone or no answer came.
    virtual std::optional<bool> recorder_visible() = 0;
    virtual void show_recorder() = 0;
    virtual void hide_recorder() = 0;
    // The program's own close: marks it as such, then asks the window to close.
    virtual void close_recorder() = 0;
    // Sends the page action "pip_open".
    virtual void ask_page_to_open() = 0;
    // Lets the loop sleep while nothing records: `wake` runs whenever a recording starts, until
    // the returned guard goes. A port that cannot tell gives none, and the loop turns every period.
    virtual std::shared_ptr<void> watch_recording_starts(std::function<void()> /*wake*/) { return nullptr; }
};

// One turn at a time, remembering the recording state the previous turn saw.
class FloaterTurns {
public:
    explicit FloaterTurns(RecorderFlags& flags) : m_flags(flags) {}
    void turn(FloaterPort& port);
    // Whether the last turn saw a recording.
    bool recording_seen() const { return m_was_recording; }

private:
    RecorderFlags& m_flags;
    bool m_was_recording = false;
};

// The loop's thread: a turn each period by `clock`, from start until the object goes (which
// sets `stop` and joins it; a port that waits for answers should give up on `stop` too). With a
// port that watches recording starts, a turn that saw no recording is followed by a sleep until
// one starts instead.
class Floater {
public:
    static std::unique_ptr<Floater> start(std::shared_ptr<FloaterPort> port, std::shared_ptr<RecorderFlags> flags,
                                          const qrt::Clock& clock, std::chrono::milliseconds period = floater_period,
                                          qrt::CancelToken stop = {});
    ~Floater();
    Floater(const Floater&) = delete;
    Floater& operator=(const Floater&) = delete;

private:
    Floater() = default;
    qrt::Notifier m_wake;
    qrt::CancelToken m_stop;
    qrt::CancelToken::Subscription m_wake_on_stop;
    std::jthread m_thread;
};

} // namespace quelto
