// The screen watcher: an owned thread that, every period, has the main thread probe the screen
// keys (through `probe`, which posts the step with the sending end and says whether the post
// went out), waits at most `answer_deadline` for them, and when they differ from the last list
// that caused a re-placement posts `reposition` without waiting for it. It touches no window
// itself. The thread is started by `start` and stopped and joined by the destructor; the
// owner may be destroyed from any thread but the watcher's own hooks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace qstage {

struct ScreenWatchHooks {
    using Keys = std::vector<std::string>;
    std::function<bool(qrt::OneShotSender<Keys> reply)> probe;
    std::function<void()> reposition;
    std::chrono::milliseconds period{2000};
    std::chrono::milliseconds answer_deadline{2000};
};

class ScreenWatch {
public:
    static std::unique_ptr<ScreenWatch> start(ScreenWatchHooks hooks);
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

private:
    ScreenWatch() = default;
    qrt::CancelToken m_stop;
    std::jthread m_thread;
};

} // namespace qstage
