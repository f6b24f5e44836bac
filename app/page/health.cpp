/*
 * Turns window events into care for the main page and the recorder's flags. A focus event runs
 * check, which sends a ping and starts a thread on recover_main_page; the two meet again through
 * the shared Health record, where the page's acknowledgement is looked up after the wait.
 */
#include "page/health.h"

#include "page/actions.h"
#include "core/app_state.h"
#include "shell/ipc.h"
#include "log/log.h"
#include "page/login.h"
#include "runtime/thread.h"
#include "core/web_app.h"

namespace quelto {

std::string health_ping_script(std::uint64_t n) {
    // The catch keeps a page without the bridge from raising a script error; its ping just stays
    // unanswered.
    return "try { window.__QUELTO_IPC__.invoke(\"app_health_ack\", {id: " + std::to_string(n) + "}); } catch (e) {}";
}

PageHealth::PageHealth(std::shared_ptr<Health> health, std::shared_ptr<RecorderFlags> recorder, PageActions page)
    : m_health(std::move(health)), m_recorder(std::move(recorder)), m_page(std::move(page)) {}

void PageHealth::check() const {
    // This stamps the time before the window and its URL are looked at, so a focus on the launch
    // page also uses up the quiet period.
    if (!m_health->begin_check(Health::Clock::now())) return;
    const auto& app = m_page.app();
    auto window = app.window(main_label);
    if (!window) return;
    std::string url = window->url();
    // The launch page answers nothing and needs no watching.
    if (shell::is_builtin_url(url)) return;
    std::uint64_t n = m_health->next_ping();
    window->evaluate(health_ping_script(n));
    // The thread works on a copy of this object, whose shared pointers keep the health record and
    // flags alive while it waits.
    m_page.spawn(thread_health_reload, [self = *this, n](std::stop_token stop) { self.recover_main_page(n, stop); });
}

void PageHealth::recorder_gone() const {
    auto& flags = *m_recorder;
    // The exchange reads and clears the program's own mark in one step. Without the mark the user
    // closed the window, and the floating recorder must not bring it back during this recording.
    if (!flags.closing.exchange(false)) flags.dismissed.store(true);
    flags.pinned.store(false);
    m_page.send(action_recorder_closed);
}

void PageHealth::on_window_event(const shell::WindowEvent& event) const {
    using K = shell::WindowEventKind;
    const auto& app = m_page.app();
    if (event.label() == main_label) {
        if (event.kind() == K::close_requested) {
            event.prevent_close();
            if (auto window = app.window(main_label)) window->hide();
        } else if (event.kind() == K::focused) {
            check();
        }
    } else if (event.label() == recorder_label && event.kind() == K::destroyed) {
        recorder_gone();
    }
}

void PageHealth::recover_main_page(std::uint64_t n, std::stop_token stop) const {
    if (!qrt::sleep_for(stop, health_answer_wait)) return;
    // A later answer settles earlier pings too: once 5 is acknowledged, 4 counts as answered.
    if (m_health->is_answered(n)) return;
    if (!m_health->record_reload(Health::Clock::now())) {
        qlog::error(target_recovery, msg_keeps_failing, {{"why", std::string(why_no_answer)}});
        return;
    }
    auto window = m_page.app().window(main_label);
    if (!window) return;
    std::optional<std::string> target;
    // The current address is carried along only when it has the service's origin; otherwise the
    // launch page opens without a target.
    if (auto shown = Url::parse(window->url()); shown && !shown->host().empty() &&
                                                 shown->origin() == base_url().origin())
        target = shown->str();
    if (auto page = local_page_url(target)) window->navigate(*page);
}

} // namespace quelto
