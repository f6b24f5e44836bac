// Small services around the main window that many parts of the program call: page actions
// (with the safety net that stops native capture when the page does not end a note), showing,
// querying and pointing the main window, the new-note page, quitting, the global-shortcut
// handler and the filter of windows whose geometry is kept. Everything here may be called
// from any thread; window work goes through the shell's window handles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "shell/application.h"
#include "desktop/global_shortcuts.h"
#include "recording_slot/recording_slot.h"
#include "runtime/thread.h"
#include "url/url.h"

namespace quelto {

struct AppState;

inline constexpr std::string_view page_action_event = "quelto://action";
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view recorder_label = "recorder";

inline constexpr std::string_view action_end = "end";
inline constexpr std::string_view action_mute_toggle = "mute_toggle";
inline constexpr std::string_view action_recorder_closed = "recorder_closed";

inline constexpr std::string_view note_source_record = "quelto-record";
inline constexpr std::string_view note_source_invite = "quelto-invite&url=";

inline constexpr std::string_view target_actions = "quelto_desktop::actions";
inline constexpr std::string_view msg_page_did_not_end = "the page did not end the note; stopping native capture";

// How long the page gets to end a note before native capture is stopped.
inline constexpr std::chrono::seconds end_fallback_delay{6};
// The delayed quit: checks, their spacing, and the wait after the recording stopped.
inline constexpr int quit_checks = 80;
inline constexpr std::chrono::milliseconds quit_check_interval{100};
inline constexpr std::chrono::milliseconds quit_grace{1500};
// How long a quit waits for a stop that is still finishing its recording.
inline constexpr std::chrono::milliseconds quit_stop_wait{10000};
inline constexpr std::string_view msg_quit_stop_unfinished = "quitting before the recording's stop finished";
// Names of the page threads of the end fallback and the delayed quit.
inline constexpr std::string_view thread_end_fallback = "quelto-end-fallback";
inline constexpr std::string_view thread_quit_when_idle = "quelto-quit-when-idle";

// The page's short-lived threads (the end fallback, the delayed quit, the health check): the
// assembly's cleanup asks them to stop and joins them. Their waits end on that request; none
// of them holds a share of this set.
struct PageThreads {
    qrt::ThreadSet set;
};

// What the page's actions call outside the page: the tray redraws after the end fallback
// stopped a recording. Any thread.
using RefreshTray = std::function<void()>;

// The page's actions over the main window and the recording, built by the assembly with what
// they call. Cheap to copy; a copy acts on the same state. Any thread.
class PageActions {
public:
    PageActions(shell::AppHandle app, std::shared_ptr<AppState> state, std::shared_ptr<qrec::RecordingSlot> recording,
                std::weak_ptr<PageThreads> threads, RefreshTray refresh_tray);

    const shell::AppHandle& app() const { return m_app; }
    AppState& state() const { return *m_state; }
    const std::shared_ptr<qrec::RecordingSlot>& recording() const { return m_recording; }

    // Starts `body` on a page thread; a thread set that is gone is a broken invariant.
    void spawn(std::string_view name, std::function<void(std::stop_token)> body) const;
    // Emits the action to the main window; "end" also arms the fallback.
    void send(std::string_view action) const;
    // While a recording runs or starts: stops it 6 s from now unless the page ended it by then.
    void arm_end_fallback() const;
    // The fallback's body after its wait: when the slot still holds the recording `which`,
    // takes it out and stops it (backups finalised). Gives whether it did.
    bool stop_abandoned_recording(const std::weak_ptr<quelto_audio::Recording>& which) const;

    void start_recording_note(const std::optional<std::string>& title) const;
    void invite_bot(std::string_view meeting_link, const std::optional<std::string>& title) const;

    // Exits now when no recording runs; otherwise tells the page "end" and exits once the
    // recording is gone and its stop finished (bounded).
    void quit() const;
    // The delayed quit's body (its own thread); gives up without exiting when `stop` is requested.
    void quit_when_idle(std::stop_token stop = {}) const;

    // Ctrl+Alt+N: "end" while recording, else a new note. Ctrl+Alt+M: "mute_toggle" while
    // recording. Presses only.
    void handle_global_shortcut(const desktop::ShortcutEvent& event) const;

private:
    shell::AppHandle m_app;
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<qrec::RecordingSlot> m_recording;
    std::weak_ptr<PageThreads> m_threads; // weak: the page threads carry copies of these actions
    RefreshTray m_refresh_tray;
};

// `{"action":"<name>"}` (JSON-escaped).
std::string page_action_payload(std::string_view action);

void show_main_window(const shell::AppHandle& app);
bool query_main_window(const shell::AppHandle& app);
// The service's root: the web application's address with path "/", no query, no fragment.
qurl::Url service_root();
// Shows the main window and loads the address resolved against the service's root.
void navigate_main(const shell::AppHandle& app, std::string_view address);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper case).
std::string escape_url_part(std::string_view text);
// The new-note page: notes/new?share=private#<source>[&title=<escaped trimmed title>].
std::optional<std::string> note_page_url(std::string_view source, const std::optional<std::string>& title);
void open_note_page(const shell::AppHandle& app, std::string_view source, const std::optional<std::string>& title);

// The windows whose size, position and maximized state are kept: "main" and "recorder".
bool is_persisted_window(std::string_view label);

} // namespace quelto
