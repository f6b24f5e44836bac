// The screen watcher: an owned thread that has the main thread probe the screen keys (through
// `probe`, which posts the step with the sending end and says whether the post went out), waits
// at most `answer_deadline` for them, and when they differ from the last list that caused a
// re-placement posts `reposition` without waiting for it. The first probe comes one period
// after the start. After it, with `watch_changes` the watcher probes only when the display
// tells of a change (or again one period after a probe that got no answer); without it, every
// period. It touches no window itself. The thread is started by `start` and stopped and joined
// by the destructor; the owner may be destroyed from any thread but the watcher's own hooks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/channel.h"

namespace qstage {

struct ScreenWatchHooks {
    using Keys = std::vector<std::string>;
    std::function<bool(qrt::OneShotSender<Keys> reply)> probe;
    std::function<void()> reposition;
    // Calls `changed` (from any thread) whenever screens were added, removed, moved or resized,
    // until the returned guard goes; none when the display cannot tell.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> watch_changes;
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
