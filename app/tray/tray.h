// The tray: its menu model, picture, title and visibility worked out from the application's
// state; the refresh that hands them to the tray item on the main thread; the one-second
// ticker; and what a click on a menu item does.
//
// Threads: `Tray::create`, `handle_menu_event`, `apply` and `stop` run on the main thread.
// `refresh` and `refresh_title` may be called from any thread: they read the state there and
// post one closure to the main thread that sets everything it read. `create` starts the
// ticker thread; `stop` (at exit, before the loop's end) stops and joins it and drops the
// item, so nothing touches the tray afterwards. The free functions are pure or read the state
// under its locks, one lock at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recording_slot/recording_slot.h"
#include "runtime/clock.h"
#include "shell/application.h"
#include "tray_icon/item.h"

namespace quelto {

struct AgendaEvent {
    std::string id;
    std::string name;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
};

// The agenda as the tray reads it; an empty hook answers as an empty agenda does (no events,
// no calendar count reported). Any thread.
struct AgendaServices {
    // The agenda's events whose end lies after now, in agenda order, at most `limit`.
    std::function<std::vector<AgendaEvent>(std::size_t limit)> upcoming_events_hook;
    // The number of connected calendars the page last reported; none before its first report.
    std::function<std::optional<std::uint32_t>()> connected_calendars_hook;
    // The event's menu label (its start time and its name, shortened) in the language.
    std::function<std::string(const AgendaEvent& event, std::string_view lang)> format_event_label_hook;
    // Opens the meeting link of the event with that id; `remember` keeps it as the joined meeting.
    std::function<void(std::string_view id, bool remember)> open_meeting_link_hook;

    std::vector<AgendaEvent> upcoming_events(std::size_t limit) const {
        return upcoming_events_hook ? upcoming_events_hook(limit) : std::vector<AgendaEvent>{};
    }
    std::optional<std::uint32_t> connected_calendars() const {
        return connected_calendars_hook ? connected_calendars_hook() : std::nullopt;
    }
    std::string format_event_label(const AgendaEvent& event, std::string_view lang) const {
        return format_event_label_hook ? format_event_label_hook(event, lang) : event.name;
    }
    void open_meeting_link(std::string_view id, bool remember) const {
        if (open_meeting_link_hook) open_meeting_link_hook(id, remember);
    }
};

// The updater as the tray's "check for updates" reaches it.
struct UpdaterServices {
    // Sets the update status "update_checking".
    std::function<void()> mark_checking_hook;
    // Starts the manual update check as a task; returns at once.
    std::function<void()> check_now_hook;

    bool available() const { return mark_checking_hook && check_now_hook; }
};

struct AppState;

inline constexpr std::string_view tray_id = "quelto";
inline constexpr std::string_view tray_tooltip = "Quelto";
inline constexpr std::string_view target_tray = "quelto_desktop::tray";

// Menu item ids.
inline constexpr std::string_view item_note_ready = "note_ready";
inline constexpr std::string_view item_record = "record";
inline constexpr std::string_view item_status = "status";
inline constexpr std::string_view item_stop = "stop";
inline constexpr std::string_view item_open = "open";
inline constexpr std::string_view item_upcoming = "upcoming";
inline constexpr std::string_view item_event_prefix = "event:";
inline constexpr std::string_view item_calendar = "calendar";
inline constexpr std::string_view item_settings = "settings";
inline constexpr std::string_view item_logs = "logs";
inline constexpr std::string_view item_quit = "quit";
inline constexpr std::string_view item_back = "back";
inline constexpr std::string_view item_forward = "forward";
inline constexpr std::string_view item_reload = "reload";
inline constexpr std::string_view item_permissions = "permissions";
inline constexpr std::string_view item_update_check = "update_check";

inline constexpr std::string_view accel_note = "Ctrl+Alt+N";
inline constexpr std::string_view accel_settings = "CmdOrCtrl+,";
inline constexpr std::string_view accel_quit = "CmdOrCtrl+Q";

inline constexpr std::string_view settings_page = "/settings/account/desktop";
inline constexpr std::string_view calendars_page = "/calendars";
inline constexpr std::string_view welcome_page = "/desktop/welcome/";

inline constexpr std::size_t ready_title_points = 40;
inline constexpr std::size_t event_name_points = 22;
inline constexpr std::size_t menu_events = 3;
inline constexpr std::size_t title_events = 5;
inline constexpr std::int64_t title_horizon_s = 3600;
inline constexpr int ticks_per_refresh = 15;
inline constexpr std::chrono::seconds tick{1};
// The colour every picture is drawn in (#FAC664).
inline constexpr std::uint8_t tint_red = 250, tint_green = 198, tint_blue = 100;

struct ReadyNoteRow {
    std::string title;
    std::string path;
};

// What the tray reads besides AppState, filled in by the assembly.
struct TraySources {
    std::shared_ptr<AppState> state;
    std::shared_ptr<qrec::RecordingSlot> recording;
    // A copy of the ready note, and the ready note taken out (leaving none).
    std::function<std::optional<ReadyNoteRow>()> ready_note;
    std::function<std::optional<ReadyNoteRow>()> take_ready_note;
    AgendaServices agenda;
    UpdaterServices updater;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// What menu clicks do, filled in by the assembly from the page actions and the main window.
struct MenuActions {
    std::function<void()> start_note;                        // the new-note page, no title
    std::function<void()> end_note;                          // page action "end"
    std::function<void()> show_main;
    std::function<void(std::string_view address)> navigate_main; // resolved on the service's root
    std::function<void()> open_logs;
    std::function<void()> quit;
    // The window labelled "main": run a script, read its address, load an address. Nothing
    // happens (or nothing comes back) without the window.
    std::function<void(std::string_view script)> main_script;
    std::function<void()> reload_main;
    std::function<std::optional<std::string>()> main_address;
    std::function<void(std::string_view url)> load_main;
};

// "M:SS" below an hour, "H:MM:SS" from there; negative counts as 0.
std::string elapsed_text(std::int64_t seconds);
// From the recording's start time to `now`; none without a start time.
std::optional<std::string> recording_elapsed_text(qrec::RecordingSlot& recording,
                                                  std::chrono::steady_clock::time_point now);

tray_icon::Menu build_tray_menu(const TraySources& sources);

// The countdown to (or within) the agenda's next meeting; empty when none is on or due
// within the hour.
std::string agenda_title(const std::vector<AgendaEvent>& events, std::chrono::system_clock::time_point now,
                         std::string_view lang);
std::string tray_title(const TraySources& sources);

enum class TrayPicture { idle, recording, attention };
TrayPicture choose_picture(bool degraded, bool recording, bool attention);
// The stored picture decoded and recoloured, once; one that does not decode is a broken
// invariant ("tray icon").
const tray_icon::RgbaImage& tray_picture(TrayPicture which);
const tray_icon::RgbaImage& tray_icon_image(AppState& state, qrec::RecordingSlot& recording);

// Hidden only when "show_tray" is off, "show_in_dock" on and no recording runs.
bool tray_visible(bool show_tray, bool show_in_dock, const std::function<bool()>& recording);

// The ticker's body: a tick each second by `clock` until `stop`. While a recording is held the
// title is renewed every tick and everything every 15th; while idle only the title, every 15th.
// With `watch_starts` the ticker sleeps through the idle ticks that do nothing, and a start
// (heard through it) brings back the ticks of every second.
struct TickerHooks {
    std::function<bool()> recording_held;
    std::function<void()> update_title;
    std::function<void()> refresh;
    // Calls `wake` whenever a recording start joins, until the returned guard goes.
    std::function<std::shared_ptr<void>(std::function<void()> wake)> watch_starts;
    std::function<bool()> start_pending; // a start has joined and not yet left
};
void run_tray_ticker(std::stop_token stop, const qrt::Clock& clock, const TickerHooks& hooks);

// Everything one refresh sets, read on the calling thread.
struct TrayView {
    bool visible = true;
    tray_icon::Menu menu;
    const tray_icon::RgbaImage* picture = nullptr; // one of the stored pictures
    std::string title;
};

class Tray : public std::enable_shared_from_this<Tray> {
public:
    static std::shared_ptr<Tray> make(shell::AppHandle app, TraySources sources, MenuActions actions,
                                      tray_icon::ItemFactory factory, const qrt::Clock& clock = qrt::steady());

    // The setup step's part (main thread, once): menu, item, ticker, first refresh. Gives the
    // failure text when the menu or the item cannot be built; nothing is started then.
    std::optional<std::string> create();
    void refresh();
    void refresh_title();
    void handle_menu_event(std::string_view id);
    // At exit (main thread): the ticker is stopped and joined, then the item goes.
    void stop();

    TrayView view() const;
    void apply(const TrayView& view);          // main thread
    void apply_title(const std::string& title); // main thread

    Tray(shell::AppHandle app, TraySources sources, MenuActions actions, tray_icon::ItemFactory factory,
         const qrt::Clock& clock);

private:
    void post(std::function<void(Tray&)> step);

    shell::AppHandle m_app;
    TraySources m_sources;
    MenuActions m_actions;
    tray_icon::ItemFactory m_factory;
    const qrt::Clock& m_clock;
    std::atomic<bool> m_created{false};
    std::unique_ptr<tray_icon::Item> m_item; // main thread
    std::jthread m_ticker;
};

} // namespace quelto
