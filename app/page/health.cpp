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
    return "try { window.__QUELTO_IPC__.invoke(\"app_health_ack\", {id: " + std::to_string(n) + "}); } catch (e) {}";
}

namespace {

std::shared_ptr<Health> health_of(const shell::AppHandle& app) {
    auto health = app.try_state<Health>();
    if (!health) qlog::panic("state not managed for field `health`");
    return health;
}

void health_check(const shell::AppHandle& app) {
    auto health = health_of(app);
    if (!health->begin_check(Health::Clock::now())) return;
    auto window = app.window(main_label);
    if (!window) return;
    std::string url = window->url();
    // The launch page answers nothing and needs no watching.
    if (shell::is_builtin_url(url)) return;
    std::uint64_t n = health->next_ping();
    window->evaluate(health_ping_script(n));
    spawn_page_thread(app, thread_health_reload, [app, n](std::stop_token stop) { recover_main_page(app, n, stop); });
}

void recorder_gone(const shell::AppHandle& app) {
    auto& flags = app_state_of(app)->recorder;
    if (!flags.closing.exchange(false)) flags.dismissed.store(true);
    flags.pinned.store(false);
    send_page_action(app, action_recorder_closed);
}

} // namespace

void health_watchdog(const shell::AppHandle& app, const shell::WindowEvent& event) {
    using K = shell::WindowEventKind;
    if (event.label() == main_label) {
        if (event.kind() == K::close_requested) {
            event.prevent_close();
            if (auto window = app.window(main_label)) window->hide();
        } else if (event.kind() == K::focused) {
            health_check(app);
        }
    } else if (event.label() == recorder_label && event.kind() == K::destroyed) {
        recorder_gone(app);
    }
}

void recover_main_page(const shell::AppHandle& app, std::uint64_t n, std::stop_token stop) {
    if (!qrt::sleep_for(stop, health_answer_wait)) return;
    auto health = health_of(app);
    if (health->is_answered(n)) return;
    if (!health->record_reload(Health::Clock::now())) {
        qlog::error(target_recovery, msg_keeps_failing, {{"why", std::string(why_no_answer)}});
        return;
    }
    auto window = app.window(main_label);
    if (!window) return;
    std::optional<std::string> target;
    if (auto shown = Url::parse(window->url()); shown && !shown->host().empty() &&
                                                 shown->origin() == base_url().origin())
        target = shown->str();
    if (auto page = local_page_url(target)) window->navigate(*page);
}

} // namespace quelto
