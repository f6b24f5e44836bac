#include "stage/screen_watch.h"

#include "runtime/thread.h"

#include <atomic>

namespace qstage {

namespace {

// Shared with the change notices, which may come after the thread ended.
struct Wake {
    qrt::Notifier notifier;
    std::atomic<bool> changed{false};
};

void watch(const ScreenWatchHooks& hooks, const qrt::CancelToken& stop) {
    auto wake = std::make_shared<Wake>();
    auto on_stop = stop.notify_on_cancel(wake->notifier);
    auto notices = hooks.watch_changes ? hooks.watch_changes([wake] {
        wake->changed = true;
        wake->notifier.notify();
    }) : nullptr;
    const auto& clock = qrt::steady();
    ScreenWatchHooks::Keys remembered;
    auto due = clock.now() + hooks.period;
    while (!stop.is_cancelled()) {
        while (!stop.is_cancelled() && !wake->changed && clock.now() < due) clock.wait(wake->notifier, due);
        if (stop.is_cancelled()) return;
        wake->changed = false;
        // Probing every period is the fallback for a display that tells nothing, and for a
        // pass that got no answer, which could have missed a change.
        due = clock.now() + hooks.period;
        auto [reply, answer] = qrt::oneshot<ScreenWatchHooks::Keys>();
        if (!hooks.probe(std::move(reply))) continue;
        auto keys = answer.recv_until(clock.now() + hooks.answer_deadline, &stop);
        if (!keys) continue; // late, lost or stopping: this turn changes nothing
        if (notices) due = qrt::never;
        if (*keys == remembered) continue;
        remembered = std::move(*keys);
        hooks.reposition();
    }
}

} // namespace

std::unique_ptr<ScreenWatch> ScreenWatch::start(ScreenWatchHooks hooks) {
    std::unique_ptr<ScreenWatch> w(new ScreenWatch());
    w->m_thread = qrt::spawn_named("stage-screen-watch", [hooks = std::move(hooks), stop = w->m_stop] {
        watch(hooks, stop);
    });
    return w;
}

ScreenWatch::~ScreenWatch() {
    m_stop.cancel();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace qstage
