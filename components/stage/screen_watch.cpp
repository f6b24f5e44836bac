#include "stage/screen_watch.h"

namespace qstage {

namespace {
void watch(const ScreenWatchHooks& hooks, const qrt::CancelToken& stop) {
    ScreenWatchHooks::Keys remembered;
    while (!stop.is_cancelled()) {
        if (stop.wait_until(std::chrono::steady_clock::now() + hooks.period)) return;
        auto [reply, answer] = qrt::oneshot<ScreenWatchHooks::Keys>();
        if (!hooks.probe(std::move(reply))) continue;
        auto keys = answer.recv_until(std::chrono::steady_clock::now() + hooks.answer_deadline, &stop);
        if (!keys) continue; // late, lost or stopping: this turn changes nothing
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
