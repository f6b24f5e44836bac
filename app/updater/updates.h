// The program's side of self-updating: the update state, the updater built for the service's
// endpoint, the automatic update loop and the update card's actions with the manual check.
//
// Updates owns one thread, "quelto-update", which runs the automatic loop from start_loop()
// until stop() (called at quit, or by the destructor): stop() cancels a transfer in flight,
// wakes every sleep and joins the thread. The card actions and the manual check may be called
// from any thread (the card answer handler and the menu call them on the main thread); their
// longer work runs as tasks through UpdateServices::spawn_task. Locks of UpdateState are
// taken one at a time and never held across a request or a wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_state.h"
#include "core/web_app.h"
#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/expected.h"
#include "updater/updater.h"

namespace quelto {

inline constexpr std::string_view target_updater = "quelto_desktop::updater";
inline constexpr std::string_view msg_update_check_failed = "update check failed";
inline constexpr std::string_view msg_update_download_failed = "update download failed";
inline constexpr std::string_view msg_automatic_update_failed = "automatic update failed";
inline constexpr std::string_view msg_update_failed = "update failed";
inline constexpr std::string_view msg_already_installing = "an update is already being installed";
inline constexpr std::string_view err_no_updater = "no updater";
inline constexpr std::string_view err_no_update = "no update";
inline constexpr std::string_view err_recording_running = "a recording is running";
// Status words (interface text keys); nothing reads them yet.
inline constexpr std::string_view status_checking = "update_checking";
inline constexpr std::string_view status_failed = "update_failed";
inline constexpr std::string_view status_latest = "update_latest";
inline constexpr std::string_view status_installing = "update_installing";
// The words of the manual check's result card.
inline constexpr std::string_view info_latest = "latest";
inline constexpr std::string_view info_failed = "failed";
inline constexpr std::string_view update_endpoint_template =
    "/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";

inline constexpr auto check_interval = std::chrono::seconds(21600);
inline constexpr auto turn_pause = std::chrono::seconds(60);
inline constexpr auto startup_window_s = 89; // whole seconds since start that still count
inline constexpr auto manual_check_pause = std::chrono::seconds(60);

struct PendingUpdate {
    qupdate::Update update;
    std::string bytes;
};

// Each field behind its own mutex; nothing is stored on disk.
struct UpdateState {
    Guarded<std::optional<std::string>> offered;  // the version the latest check found
    Guarded<std::optional<std::string>> deferred; // the version whose card the user closed
    Guarded<std::optional<PendingUpdate>> pending; // downloaded, waiting for installation
    Guarded<std::optional<std::string>> status;   // a status word, or none
};

// What the updates use of the rest of the program; the assembly fills every hook.
struct UpdateServices {
    std::function<Url()> base_url = [] { return quelto::base_url(); };
    std::string public_key; // the build setting
    // How this copy was installed, found once at start; none for an unpackaged build.
    std::optional<qupdate::Installation> installation;
    qupdate::CommandRunner runner; // empty: the system's
    std::function<bool()> is_recording;
    std::function<bool()> meeting_app_active;
    std::function<bool()> auto_update; // the setting, read anew each time
    // Both post to the main thread and return at once.
    std::function<void(const std::string& version)> show_update_card;
    std::function<void(const std::string& word, const std::string& version)> show_update_info_card;
    std::function<void()> refresh_tray;
    std::function<void()> show_main_window;
    // Whether the main window is visible: nothing when there is none; a query that fails
    // answers true.
    std::function<std::optional<bool>()> main_window_visible;
    // Starts the installed program and leaves through the quit path; the error text when
    // the new process could not start.
    std::function<std::optional<std::string>()> restart;
    std::function<void(std::function<void()>)> spawn_task;
    const qrt::Clock* clock = &qrt::steady();
};

class Updates : public std::enable_shared_from_this<Updates> {
public:
    static std::shared_ptr<Updates> create(std::shared_ptr<UpdateState> state, UpdateServices services);
    ~Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    UpdateState& state() const { return *m_state; }

    // A new updater for the service's endpoint, or none (not https, no installation, refused).
    std::optional<qupdate::Updater> build_updater() const;
    // Asks the service and stores what it found in `offered` (a failure leaves it).
    qrt::Expected<std::optional<std::string>, std::string> check_for_update();

    // Starts the automatic loop with the instant taken just before (once).
    void start_loop(qrt::Instant start);
    // Cancels transfers and sleeps, and joins the loop. Idempotent.
    void stop();

    // The update card's answers and the menu's check.
    void defer_update(std::string_view version);
    void install_update_now();
    void check_update_now();
    // The installation task started by install_update_now (blocks until it is over).
    void install_update();

private:
    Updates(std::shared_ptr<UpdateState> state, UpdateServices services);

    bool busy() const; // a recording runs or a meeting application is active
    void run_loop(qrt::Instant start);
    void turn(qrt::Instant start, std::optional<qrt::Instant>& last_check);
    std::optional<std::string> download_step();
    void card_step();
    bool install_decision(qrt::Instant start);
    void install_step();
    void restart_after_install(std::string_view failure_message);
    void restart(std::string_view failure_message);
    // Sleeps on the clock until `deadline` or stop().
    void sleep_until(qrt::Instant deadline);
    void set_status(std::optional<std::string_view> word);

    std::shared_ptr<UpdateState> m_state;
    UpdateServices m_services;
    qrt::CancelToken m_cancel;
    std::atomic<bool> m_installing{false};   // one installation at a time, process-wide
    std::atomic<bool> m_restart_owed{false}; // installed while the user was busy
    std::jthread m_loop;
};

} // namespace quelto
