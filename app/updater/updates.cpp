/*
 * Keeps the program up to date along two paths that share one UpdateState and one installing flag.
 * The background loop checks, downloads into the state's pending slot, offers a card and installs
 * when nobody is disturbed; requests from the card or a manual check run on tasks given to the
 * spawn_task hook, and a card installation downloads its own copy. Both build a fresh updater for
 * each operation and reach the rest of the program through the UpdateServices hooks. stop() ends
 * the loop, but joining the tasks is up to whoever spawned them.
 */
#include "updates/updates.h"

#include "core/names.h"
#include "log/log.h"
#include "runtime/thread.h"

namespace quelto {

namespace {

void log_failure(qlog::Level level, std::string_view message, std::string_view error) {
    qlog::write(level, target_updater, message, {{"error", error}});
}

// Lets a hook be left unset. Only for hooks whose result does not matter, since it is dropped.
template <class F, class... A>
void call(const F& hook, A&&... args) {
    if (hook) hook(std::forward<A>(args)...);
}

// Clears the installing flag when an installation ends without a restart.
class InstallingGuard {
public:
    // exchange sets the flag and reads its old value in one step, so of two threads only one gets
    // false and holds it. The other guard finds true, and its destructor leaves the flag alone.
    explicit InstallingGuard(std::atomic<bool>& flag) : m_flag(flag), m_held(!flag.exchange(true)) {}
    ~InstallingGuard() {
        if (m_held && !m_kept) m_flag.store(false);
    }
    bool held() const { return m_held; }
    // After a successful installation the flag stays: nothing more is installed in this run.
    void keep() { m_kept = true; }

private:
    std::atomic<bool>& m_flag;
    bool m_held;
    bool m_kept = false;
};

} // namespace

// Tasks keep the object alive through shared_from_this, which needs an object owned by a
// shared_ptr.
std::shared_ptr<Updates> Updates::create(std::shared_ptr<UpdateState> state, UpdateServices services) {
    return std::shared_ptr<Updates>(new Updates(std::move(state), std::move(services)));
}

Updates::Updates(std::shared_ptr<UpdateState> state, UpdateServices services)
    : m_state(std::move(state)), m_services(std::move(services)) {
    if (!m_services.clock) m_services.clock = &qrt::steady();
}

Updates::~Updates() { stop(); }

// Cancelling comes first, or the join would wait out the loop's sleep. It may be called
// repeatedly, but not from a hook on the loop's own thread, which would then join itself. The
// cancellation is permanent: a loop started later ends without a turn.
void Updates::stop() {
    m_cancel.cancel();
    if (m_loop.joinable()) m_loop.join();
}

bool Updates::busy() const {
    return (m_services.is_recording && m_services.is_recording()) ||
           (m_services.meeting_app_active && m_services.meeting_app_active());
}

void Updates::set_status(std::optional<std::string_view> word) {
    m_state->status.set(word ? std::optional<std::string>(std::string(*word)) : std::nullopt);
}

// Waits again after an early wake-up, until the deadline or a cancellation. The subscription is
// declared after wake and so is gone before it.
void Updates::sleep_until(qrt::Instant deadline) {
    qrt::Notifier wake;
    auto subscription = m_cancel.notify_on_cancel(wake);
    while (!m_cancel.is_cancelled() && m_services.clock->now() < deadline) m_services.clock->wait(wake, deadline);
}

std::optional<qupdate::Updater> Updates::build_updater() const {
    if (!m_services.installation) return std::nullopt;
    Url root = m_services.base_url().with_path("/").with_query(std::nullopt).with_fragment(std::nullopt);
    auto endpoint = root.resolve(update_endpoint_template);
    if (!endpoint) return std::nullopt;
    qupdate::UpdaterConfig config;
    config.endpoint = endpoint->str();
    config.public_key = m_services.public_key;
    config.current_version = std::string(app_version);
    config.installation = *m_services.installation;
    config.runner = m_services.runner;
    auto built = qupdate::Updater::build(std::move(config));
    if (!built) return std::nullopt;
    return std::move(built).value();
}

qrt::Expected<std::optional<std::string>, std::string> Updates::check_for_update() {
    auto updater = build_updater();
    if (!updater) return qrt::unexpected(std::string(err_no_updater));
    auto found = updater->check(&m_cancel);
    if (!found) return qrt::unexpected(std::move(found).error());
    std::optional<std::string> version;
    if (*found) version = (*found)->version;
    // Also stores an empty result, which withdraws an older offer. A failed check returns earlier
    // and leaves the last answer in place.
    m_state->offered.set(version);
    return version;
}

// ---------------------------------------------------------------------------------------------
// The automatic loop

void Updates::start_loop(qrt::Instant start) {
    if (m_loop.joinable()) return;
    // Captures the bare pointer on purpose: a shared one would keep the object alive from its own
    // loop, and the destructor that stops the loop would never run.
    m_loop = qrt::spawn_named("quelto-update", [this, start] { run_loop(start); });
}

void Updates::run_loop(qrt::Instant start) {
    std::optional<qrt::Instant> last_check;
    while (!m_cancel.is_cancelled()) {
        turn(start, last_check);
        // Counted from the end of the turn, so a long download pushes the next turn back.
        sleep_until(m_services.clock->now() + turn_pause);
    }
}

void Updates::turn(qrt::Instant start, std::optional<qrt::Instant>& last_check) {
    qrt::Instant now = m_services.clock->now();
    if (!last_check || now - *last_check >= check_interval) {
        // Set before the check, so a failed one also waits a full check_interval before it is
        // repeated.
        last_check = now;
        auto checked = check_for_update();
        if (!checked) log_failure(qlog::Level::info, msg_update_check_failed, checked.error());
        if (auto failure = download_step()) log_failure(qlog::Level::info, msg_update_download_failed, *failure);
        call(m_services.refresh_tray);
        card_step();
    }
    if (m_cancel.is_cancelled() || !install_decision(start)) return;
    // Comes before install_step and its look at the setting, so a restart owed from a card
    // installation is made even with automatic updates off.
    if (m_restart_owed.load()) {
        restart(msg_automatic_update_failed);
        return;
    }
    install_step();
}

std::optional<std::string> Updates::download_step() {
    if (!m_services.auto_update || !m_services.auto_update()) return std::nullopt;
    auto updater = build_updater();
    if (!updater) return std::string(err_no_updater);
    auto found = updater->check(&m_cancel);
    if (!found) return std::move(found).error();
    if (!*found) return std::nullopt;
    const qupdate::Update& update = **found;
    {
        // The lock is held only for the comparison and released before the download, which may
        // take long. A pending package of another version is replaced once the new one has
        // arrived.
        auto pending = m_state->pending.lock();
        if (*pending && (*pending)->update.version == update.version) return std::nullopt;
    }
    auto bytes = updater->download(update, {[](std::size_t, std::uint64_t) {}, [] {}}, &m_cancel);
    if (!bytes) return std::move(bytes).error();
    m_state->pending.set(PendingUpdate{update, std::move(bytes).value()});
    return std::nullopt;
}

void Updates::card_step() {
    auto offered = m_state->offered.copy();
    if (!offered) return;
    // Nothing records that a card was shown, so the same version is offered again at each due
    // check until it is deferred or no longer offered.
    if (m_state->deferred.copy() == offered) return;
    if (busy()) return;
    // With downloads on, the card offers only a package that arrived and verified: one that
    // failed would fail again when pressed. It is fetched anew at the next check.
    if (m_services.auto_update && m_services.auto_update()) {
        auto pending = m_state->pending.lock();
        if (!*pending || (*pending)->update.version != *offered) return;
    }
    call(m_services.show_update_card, *offered);
}

bool Updates::install_decision(qrt::Instant start) {
    if (busy()) return false;
    std::optional<bool> visible = m_services.main_window_visible ? m_services.main_window_visible() : std::nullopt;
    // No window, or no hook to ask, counts as out of view.
    if (!visible || !*visible) return true;
    // Cut to whole seconds, so with a limit of n anything below n + 1 seconds still passes.
    auto since = std::chrono::duration_cast<std::chrono::seconds>(m_services.clock->now() - start).count();
    return since <= startup_window_s;
}

void Updates::install_step() {
    if (!m_services.auto_update || !m_services.auto_update()) return;
    InstallingGuard installing(m_installing);
    if (!installing.held()) {
        qlog::info(target_updater, msg_already_installing);
        return;
    }
    // Empties the slot, so a failure further down drops the package and the next due check
    // downloads it again.
    auto taken = m_state->pending.take();
    if (!taken) return;
    // A recording or meeting may have begun since the decision: the package waits for later.
    if (busy()) {
        m_state->pending.set(std::move(taken));
        return;
    }
    auto updater = build_updater();
    if (!updater) {
        log_failure(qlog::Level::warn, msg_automatic_update_failed, err_no_updater);
        return;
    }
    if (auto failure = updater->install(taken->update, taken->bytes)) {
        log_failure(qlog::Level::warn, msg_automatic_update_failed, *failure);
        return;
    }
    installing.keep();
    restart_after_install(msg_automatic_update_failed);
}

void Updates::restart_after_install(std::string_view failure_message) {
    // Never pull the program away from a recording or a meeting: the automatic loop restarts
    // at its first turn that would install.
    if (busy()) {
        m_restart_owed.store(true);
        return;
    }
    restart(failure_message);
}

void Updates::restart(std::string_view failure_message) {
    // Cleared before the attempt, so a failed restart is logged once and not repeated at every
    // turn.
    m_restart_owed.store(false);
    std::optional<std::string> failure =
        m_services.restart ? m_services.restart() : std::optional<std::string>("restart is not available");
    if (failure) log_failure(qlog::Level::warn, failure_message, *failure);
}

// ---------------------------------------------------------------------------------------------
// The update card and the manual check

void Updates::defer_update(std::string_view version) { m_state->deferred.set(std::string(version)); }

void Updates::install_update_now() {
    // Only a recording refuses the request here; a meeting lets it go on and merely delays the
    // restart.
    if (m_services.is_recording && m_services.is_recording()) {
        call(m_services.show_main_window);
        return;
    }
    set_status(status_installing);
    call(m_services.refresh_tray);
    auto self = shared_from_this();
    call(m_services.spawn_task, [self] { self->install_update(); });
}

// Does all its work on the calling thread and ignores the pending package. The guard covers the
// download too, so the loop cannot install in the meantime.
void Updates::install_update() {
    InstallingGuard installing(m_installing);
    if (!installing.held()) {
        qlog::info(target_updater, msg_already_installing);
        return;
    }
    auto failed = [this](std::string_view error) {
        log_failure(qlog::Level::warn, msg_update_failed, error);
        set_status(status_failed);
        call(m_services.refresh_tray);
    };
    auto updater = build_updater();
    if (!updater) return failed(err_no_updater);
    auto found = updater->check(&m_cancel);
    if (!found) return failed(found.error());
    if (!*found) return failed(err_no_update);
    auto bytes = updater->download(**found, {[](std::size_t, std::uint64_t) {}, [] {}}, &m_cancel);
    if (!bytes) return failed(bytes.error());
    // Asked again because a recording may have begun during the download.
    if (m_services.is_recording && m_services.is_recording()) return failed(err_recording_running);
    if (auto failure = updater->install(**found, *bytes)) return failed(*failure);
    installing.keep();
    restart_after_install(msg_update_failed);
}

// Ignores the deferred version, since the user asked. The result word stays for
// manual_check_pause, during which the task's thread sleeps.
void Updates::check_update_now() {
    set_status(status_checking);
    call(m_services.refresh_tray);
    auto self = shared_from_this();
    call(m_services.spawn_task, [self] {
        std::string running(app_version);
        auto checked = self->check_for_update();
        if (!checked) {
            log_failure(qlog::Level::warn, msg_update_check_failed, checked.error());
            self->set_status(status_failed);
            call(self->m_services.show_update_info_card, std::string(info_failed), running);
        } else if (!*checked) {
            self->set_status(status_latest);
            call(self->m_services.show_update_info_card, std::string(info_latest), running);
        } else {
            self->set_status(std::nullopt);
            call(self->m_services.show_update_card, **checked);
        }
        call(self->m_services.refresh_tray);
        // stop() cuts this short, yet the status and tray calls below still run, so the hooks must
        // stay valid until the task has been joined.
        self->sleep_until(self->m_services.clock->now() + manual_check_pause);
        self->set_status(std::nullopt);
        call(self->m_services.refresh_tray);
    });
}

} // namespace quelto
