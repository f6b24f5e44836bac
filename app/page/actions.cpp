/*
 * Carries out what the tray, shortcuts and other callers ask of the main window and the running
 * recording. Requests to the page go out as events, and the page is expected to act on them; for
 * "end" a delayed thread stops the recording itself if the page has not. Stopping and quitting
 * take places in the recording line, so they run in order with other stops. The threads work on
 * copies of PageActions that share the same recording slot, and their waits end when a stop is
 * requested.
 */
#include "page/actions.h"

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "shell/ipc.h"
#include "log/log.h"
#include "quelto_audio/recording.h"
#include "runtime/thread.h"
#include "core/web_app.h"
#include "text/white_space.h"

namespace quelto {

Url service_root() { return base_url().with_path("/").with_query(std::nullopt).with_fragment(std::nullopt); }

PageActions::PageActions(shell::AppHandle app, std::shared_ptr<AppState> state,
                         std::shared_ptr<qrec::RecordingSlot> recording, std::weak_ptr<PageThreads> threads,
                         RefreshTray refresh_tray)
    : m_app(std::move(app)), m_state(std::move(state)), m_recording(std::move(recording)), m_threads(std::move(threads)),
      m_refresh_tray(std::move(refresh_tray)) {}

void PageActions::spawn(std::string_view name, std::function<void(std::stop_token)> body) const {
    auto threads = m_threads.lock();
    if (!threads) qlog::panic("state not managed for field `page_threads`");
    threads->set.spawn(std::string(name), std::move(body));
}

std::string page_action_payload(std::string_view action) {
    return "{\"action\":" + nlohmann::json(std::string(action)).dump() + "}";
}

void PageActions::send(std::string_view action) const {
    shell::emit_to(m_app, std::string(main_label), std::string(page_action_event),
                   shell::Json::parse(page_action_payload(action)));
    // Armed after the event is sent, so the page has been told before its time starts to run.
    if (action == action_end) arm_end_fallback();
}

void PageActions::arm_end_fallback() const {
    auto& slot = *m_recording;
    if (!qrec::is_recording(slot)) return;
    // The fallback belongs to the recording this "end" meant: the one held now or, while a
    // start is on its way, the one that start brings. Its place in the recording line is
    // taken now, so a recording the page starts afterwards (it ended this one and began
    // another) is left alone.
    auto place = std::make_shared<qrec::RecordingTurns::Place>(slot.turns.join(false));
    const auto armed = std::chrono::steady_clock::now();
    // At exit the waits end early and the cleanup stops whatever still records.
    spawn(thread_end_fallback, [self = *this, place, armed](std::stop_token stop) {
        if (!place->wait_turn(stop)) return;
        // A weak reference marks which recording is meant without keeping it alive. If the page
        // ends it and it is released, the later check finds nothing to stop.
        std::weak_ptr<quelto_audio::Recording> held = self.m_recording->recording.copy();
        // Left before the long wait; holding the place would keep the page's own stop queued
        // behind it.
        place->leave();
        if (held.expired()) return;
        // Counted from arming, not from the turn: if the turn took 2 s to come, 4 s remain.
        if (!qrt::sleep_until(stop, armed + end_fallback_delay)) return;
        self.stop_abandoned_recording(held);
    });
}

bool PageActions::stop_abandoned_recording(const std::weak_ptr<quelto_audio::Recording>& which) const {
    auto& line = *m_recording;
    // In the recording line like the page's own stop, so whatever queues after it (a quit's
    // wait) finds the backups finalised.
    auto turn = line.turns.join(false);
    turn.wait_turn();
    std::shared_ptr<quelto_audio::Recording> recording;
    {
        auto slot = line.recording.lock();
        // Compares ownership, not addresses, so a new recording that happens to reuse the old
        // one's memory is not mistaken for it. An empty slot gives false.
        bool same = *slot && !which.owner_before(*slot) && !slot->owner_before(which);
        if (!same) return false;
        // Taken out under the slot's lock, which ends with this block, so the stop below runs with
        // the slot unlocked. The turn in the line is kept until the return.
        recording = std::exchange(*slot, nullptr);
    }
    qlog::warn(target_actions, msg_page_did_not_end);
    quelto_audio::stop_recording(std::move(recording));
    line.since.set(std::nullopt);
    m_refresh_tray();
    return true;
}

void show_main_window(const shell::AppHandle& app) {
    auto window = app.window(main_label);
    if (!window) return;
    window->unminimize();
    window->show();
    window->focus();
}

bool query_main_window(const shell::AppHandle& app) {
    auto window = app.window(main_label);
    return window && window->is_focused();
}

void navigate_main(const shell::AppHandle& app, std::string_view address) {
    show_main_window(app);
    auto window = app.window(main_label);
    if (!window) return;
    // Resolved against the bare root, so a relative address does not depend on any path in the
    // configured base. If it cannot be resolved, the window is shown but keeps its page.
    auto target = service_root().resolve(address);
    if (!target) return;
    window->navigate(target->str());
}

std::string escape_url_part(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a valid index into hex: 0xE9 becomes "%E9",
    // through hex[14] and hex[9].
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> note_page_url(std::string_view source, const std::optional<std::string>& title) {
    auto page = service_root().resolve("notes/new");
    if (!page) return std::nullopt;
    // The source goes in as it is, since it may hold its own "&url=" separator; callers escape the
    // variable part. The title is escaped here, so source "quelto-record" with title " A&B " gives
    // "#quelto-record&title=A%26B".
    std::string fragment(source);
    if (title) {
        std::string trimmed(qtext::trim_white_space(*title));
        if (!trimmed.empty()) fragment += "&title=" + escape_url_part(trimmed);
    }
    return page->with_query("share=private").with_fragment(fragment).str();
}

void open_note_page(const shell::AppHandle& app, std::string_view source, const std::optional<std::string>& title) {
    auto url = note_page_url(source, title);
    auto window = app.window(main_label);
    if (window && url) window->navigate(*url);
}

void PageActions::start_recording_note(const std::optional<std::string>& title) const {
    show_main_window(m_app);
    // The window is still brought forward, but the page is not navigated away from under a running
    // recording.
    if (qrec::is_recording(*m_recording)) return;
    open_note_page(m_app, note_source_record, title);
}

void PageActions::invite_bot(std::string_view meeting_link, const std::optional<std::string>& title) const {
    show_main_window(m_app);
    open_note_page(m_app, std::string(note_source_invite) + escape_url_part(meeting_link), title);
}

void PageActions::quit() const {
    if (!qrec::is_recording(*m_recording)) {
        m_app.exit(0);
        return;
    }
    // This also arms the fallback, so a page that ignores "end" does not hold up the quit for
    // good.
    send(action_end);
    spawn(thread_quit_when_idle, [self = *this](std::stop_token stop) { self.quit_when_idle(stop); });
}

void PageActions::quit_when_idle(std::stop_token stop) const {
    auto& slot = *m_recording;
    // 80 checks 100 ms apart give about 8 s, longer than the fallback's 6 s, so the fallback
    // normally gets its chance first. If a recording is still there afterwards, the quit goes on
    // regardless.
    for (int i = 0; i < quit_checks; ++i) {
        if (!qrec::is_recording(slot)) break;
        if (!qrt::sleep_for(stop, quit_check_interval)) return;
    }
    // A stop still finishing (the page's, or the fallback's after the page ignored "end")
    // holds the recording line: the process ends only after it, or after a bounded wait.
    auto place = slot.turns.join(false);
    // False after the 10 s limit as well as on a stop request; the next line separates the two, so
    // the warning is logged only for the limit.
    const bool cleared = place.wait_turn(stop, std::chrono::steady_clock::now() + quit_stop_wait);
    place.leave();
    if (stop.stop_requested()) return;
    if (!cleared) qlog::warn(target_actions, msg_quit_stop_unfinished);
    if (!qrt::sleep_for(stop, quit_grace)) return;
    m_app.exit(0);
}

void PageActions::handle_global_shortcut(const desktop::ShortcutEvent& event) const {
    if (event.state != desktop::ShortcutState::pressed) return;
    // Parsed once, on the first press. A combination that cannot be parsed stays empty and its
    // branch is never taken.
    static const auto new_note = desktop::parse_accelerator("Ctrl+Alt+N");
    static const auto mute = desktop::parse_accelerator("Ctrl+Alt+M");
    bool recording = qrec::is_recording(*m_recording);
    if (new_note && event.accelerator == *new_note) {
        if (recording) send(action_end);
        else start_recording_note(std::nullopt);
    } else if (mute && event.accelerator == *mute) {
        if (recording) send(action_mute_toggle);
    }
}

// Matches the exact labels; windows with other labels do not have their geometry kept.
bool is_persisted_window(std::string_view label) { return label == main_label || label == recorder_label; }

} // namespace quelto
