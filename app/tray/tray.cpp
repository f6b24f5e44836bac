/*
 * Works out the tray's menu, title, picture and visibility from the shared application state and
 * keeps a tray item showing them. The free functions compute each part from TraySources;
 * Tray::view gathers them into a TrayView on the calling thread, and refresh posts a step through
 * the app handle that applies it to the item. create makes the item, starts the ticker thread and
 * posts the first refresh; stop ends the ticker and then drops the item. The ticker updates the
 * title and, while recording, refreshes the rest at longer intervals. Clicks come back through
 * handle_menu_event, which maps an id to an action.
 */
#include "tray/tray.h"

#include <cstdio>

#include "core/app_state.h"
#include "core/ui_text.h"
#include "core/web_app.h"
#include "detect/unicode_text.h"
#include "log/log.h"
#include "quelto_audio/recording.h"
#include "runtime/callback.h"
#include "runtime/thread.h"
#include "tray_icon/picture.h"

// The three stored pictures, placed in read-only data at build time.
extern "C" {
// Each pair marks the first byte of a picture and the byte after its last, so the size is end
// minus begin.
extern const std::uint8_t quelto_tray_idle_begin[], quelto_tray_idle_end[];
extern const std::uint8_t quelto_tray_recording_begin[], quelto_tray_recording_end[];
extern const std::uint8_t quelto_tray_attention_begin[], quelto_tray_attention_end[];
}

namespace quelto {

namespace {

constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view msg_not_in_build = "not part of this build; skipped";

// The limit counts code points, not bytes, and the ellipsis comes on top of it: with a limit of
// 22, a name of 23 becomes 22 code points and the ellipsis, while a name of 22 stays as it is.
std::string cut_with_ellipsis(std::string_view text, std::size_t points) {
    auto cut = detect::cut_code_points(text, points);
    std::string out(cut);
    if (cut.size() < text.size()) out += ellipsis;
    return out;
}

// The search goes on behind the inserted text, so a replacement that itself contains the pattern
// is not replaced again. The pattern must not be empty, since it would match forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// True once the slot holds a recording. Unlike qrec::is_recording, it does not count a start that
// is still on its way.
bool recording_held(qrec::RecordingSlot& recording) { return static_cast<bool>(recording.recording.copy()); }

tray_icon::RgbaImage load_picture(const std::uint8_t* begin, const std::uint8_t* end) {
    auto image = tray_icon::decode_png({begin, static_cast<std::size_t>(end - begin)});
    // The pictures are built into the program, so one that cannot be decoded ends in a panic. The
    // lines below use the image without another check.
    if (!image) qlog::panic("tray icon: " + image.error());
    tray_icon::recolour(*image, tint_red, tint_green, tint_blue);
    return std::move(*image);
}

} // namespace

// Gives m:ss below an hour and h:mm:ss from there on. 43509 s is 12 h; 43509 / 60 = 725 and 725 %
// 60 = 5 min; 9 s remain: "12:05:09".
std::string elapsed_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // Even the largest 64-bit number of seconds has an hour count of 16 digits, so the text always
    // fits.
    char text[48];
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// Empty while the recording has no start time yet. Part seconds are cut toward zero, and a start
// later than now ends up as "0:00" through the clamp in elapsed_text.
std::optional<std::string> recording_elapsed_text(qrec::RecordingSlot& recording,
                                                  std::chrono::steady_clock::time_point now) {
    auto since = recording.since.copy();
    if (!since) return std::nullopt;
    return elapsed_text(std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
}

tray_icon::Menu build_tray_menu(const TraySources& sources) {
    using tray_icon::menu_item;
    using tray_icon::menu_separator;
    AppState& state = *sources.state;
    const std::string lang = ui_language(state);
    // Read once, so the whole menu follows one answer even if a recording starts or stops
    // meanwhile.
    const bool recording = qrec::is_recording(*sources.recording);
    auto text = [&](std::string_view key) { return std::string(ui_text(lang, key)); };

    tray_icon::Menu menu;
    // A missing hook counts as no note. The note is only looked at here; the click takes it, so
    // building the menu again keeps the row.
    if (auto note = sources.ready_note ? sources.ready_note() : std::nullopt) {
        menu.push_back(menu_item(std::string(item_note_ready),
                                 text("summary_ready") + " \u2014 " + cut_with_ellipsis(note->title, ready_title_points)));
        menu.push_back(menu_separator());
    }
    if (!recording) {
        menu.push_back(menu_item(std::string(item_record), text("record"), true, std::string(accel_note)));
    } else {
        // The start time can still be missing while a start is on its way; the row then ends after
        // the dot.
        auto elapsed = recording_elapsed_text(*sources.recording, sources.monotonic_now());
        menu.push_back(menu_item(std::string(item_status), "\u25CF " + text("recording") + " \u00B7 " + elapsed.value_or(""), false));
        // Carries the same shortcut as the record row. The two rows are never in the menu
        // together.
        menu.push_back(menu_item(std::string(item_stop), text("stop"), true, std::string(accel_note)));
    }
    menu.push_back(menu_item(std::string(item_open), text("open")));
    menu.push_back(menu_separator());

    // With events, a disabled heading and one row for each. Without any, the offer to connect a
    // calendar appears only when the count is known to be 0; an unknown count adds nothing.
    auto events = sources.agenda.upcoming_events(menu_events);
    if (!events.empty()) {
        menu.push_back(menu_item(std::string(item_upcoming), text("upcoming"), false));
        for (const auto& event : events)
            menu.push_back(menu_item(std::string(item_event_prefix) + event.id, sources.agenda.format_event_label(event, lang)));
        menu.push_back(menu_separator());
    } else if (sources.agenda.connected_calendars() == std::optional<std::uint32_t>(0)) {
        menu.push_back(menu_item(std::string(item_calendar), text("connect_calendar")));
        menu.push_back(menu_separator());
    }
    menu.push_back(menu_item(std::string(item_settings), text("settings"), true, std::string(accel_settings)));
    menu.push_back(menu_item(std::string(item_logs), text("show_logs")));
    menu.push_back(menu_separator());
    menu.push_back(menu_item(std::string(item_quit), text("quit"), true, std::string(accel_quit)));
    return menu;
}

// Describes one event: the first one under way or, failing that, the first in list order that
// starts within the horizon. Gives an empty text when neither exists.
std::string agenda_title(const std::vector<AgendaEvent>& events, std::chrono::system_clock::time_point now,
                         std::string_view lang) {
    const AgendaEvent* chosen = nullptr;
    std::string_view key;
    std::int64_t seconds = 0;
    auto whole = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
    // The end is exclusive, so a meeting that ends right now no longer counts. This pass goes
    // through the whole list first, so a meeting under way wins even over an earlier entry about
    // to start.
    for (const auto& e : events)
        if (e.start <= now && now < e.end) {
            chosen = &e;
            key = "left";
            seconds = whole(e.end - now);
            break;
        }
    if (!chosen)
        for (const auto& e : events)
            if (e.start > now && whole(e.start - now) < title_horizon_s) {
                chosen = &e;
                key = "in";
                seconds = whole(e.start - now);
                break;
            }
    if (!chosen) return {};
    // Whole minutes plus one, so the text never says 0 minutes: 30 s gives 1 and 60 s gives 2.
    std::int64_t minutes = seconds / 60 + 1;
    std::string duration;
    // 3539 s is the last value that gives 59 minutes; 3540 s gives 60, which has to be shown as 1
    // h 0 min. The test is on seconds, but marks exactly that step.
    if (seconds <= 3539)
        duration = replace_all(std::string(ui_text(lang, "mins")), "{n}", std::to_string(minutes));
    else
        duration = replace_all(replace_all(std::string(ui_text(lang, "hours_mins")), "{h}", std::to_string(minutes / 60)),
                               "{m}", std::to_string(minutes % 60));
    // The duration is filled in first and then placed into the "in" or "left" text, so each
    // language sets its own word order.
    std::string time = replace_all(std::string(ui_text(lang, key)), "{t}", duration);
    return cut_with_ellipsis(chosen->name, event_name_points) + " \u2022 " + time;
}

std::string tray_title(const TraySources& sources) {
    AppState& state = *sources.state;
    // The settings lock is a temporary that is released once this condition is evaluated, before
    // the agenda and the language are read.
    if (!state.settings_state.lock()->menu_bar_title) return {};
    // A recording hides the agenda even before its start time is known; the title is then empty.
    if (qrec::is_recording(*sources.recording))
        return recording_elapsed_text(*sources.recording, sources.monotonic_now()).value_or("");
    return agenda_title(sources.agenda.upcoming_events(title_events), sources.wall_now(), ui_language(state));
}

TrayPicture choose_picture(bool degraded, bool recording, bool attention) {
    if (!recording) return TrayPicture::idle;
    return degraded || attention ? TrayPicture::attention : TrayPicture::recording;
}

// All three pictures are decoded on the first call, whichever is asked for, and live until the
// program ends. Callers may therefore keep the reference or its address, as TrayView does. The
// language makes this first call safe from several threads.
const tray_icon::RgbaImage& tray_picture(TrayPicture which) {
    static const tray_icon::RgbaImage idle = load_picture(quelto_tray_idle_begin, quelto_tray_idle_end);
    static const tray_icon::RgbaImage recording = load_picture(quelto_tray_recording_begin, quelto_tray_recording_end);
    static const tray_icon::RgbaImage attention = load_picture(quelto_tray_attention_begin, quelto_tray_attention_end);
    switch (which) {
    case TrayPicture::recording: return recording;
    case TrayPicture::attention: return attention;
    case TrayPicture::idle: break;
    }
    return idle;
}

const tray_icon::RgbaImage& tray_icon_image(AppState& state, qrec::RecordingSlot& recording_slot) {
    bool attention = false;
    {
        // The slot is unlocked at the end of this block, before is_recording looks at the same
        // slot. An empty slot means no microphone trouble.
        auto slot = recording_slot.recording.lock();
        attention = *slot && (*slot)->mic_trouble();
    }
    bool recording = qrec::is_recording(recording_slot);
    return tray_picture(choose_picture(state.degraded_flag.load(), recording, attention));
}

// The callback runs only when the tray is switched off and the dock icon is shown; in the other
// cases the settings decide alone.
bool tray_visible(bool show_tray, bool show_in_dock, const std::function<bool()>& recording) {
    return show_tray || !show_in_dock || recording();
}

// Runs until a stop is requested. A tick updates the title each time while recording, but only
// every ticks_per_refresh ticks when idle; a full refresh happens on those longer steps and only
// while recording.
void run_tray_ticker(std::stop_token stop, const qrt::Clock& clock, const TickerHooks& hooks) {
    // Declared before the stop callback and the watch, which both refer to it, so that it is
    // destroyed after them.
    qrt::Notifier wake;
    std::atomic<bool> started{false};
    // Wakes the clock wait on a stop request; otherwise stop() could wait for the rest of a long
    // sleep.
    std::stop_callback on_stop(stop, [&wake] { wake.notify(); });
    const auto watch = hooks.watch_starts ? hooks.watch_starts([&] {
        // Set before the wake, so the loop finds the flag when it looks again.
        started = true;
        wake.notify();
    }) : nullptr;
    for (std::uint64_t counter = 0;;) {
        // Cleared before the look at the recording, so a start after the look still wakes us.
        started = false;
        // start_pending is asked only if the watch exists, so that hook may be left empty without
        // one. A start on its way already rules out the long sleep.
        const bool quiet = watch && !hooks.start_pending() && !hooks.recording_held();
        // Sleeps up to the next multiple of ticks_per_refresh. With 15, a counter of 46 gives 15 -
        // 1 = 14 ticks, and a counter of 30 gives the full 15.
        const std::uint64_t ticks = quiet ? ticks_per_refresh - counter % ticks_per_refresh : 1;
        const auto from = clock.now();
        const auto deadline = from + tick * ticks;
        // An interrupted sleep goes on for the rest of its time, unless a start ends a quiet one.
        while (clock.now() < deadline && !(quiet && started)) {
            if (stop.stop_requested()) return;
            clock.wait(wake, deadline);
        }
        if (stop.stop_requested()) return;
        if (clock.now() < deadline) {
            // Adds the whole ticks already slept, so the refresh rhythm keeps its place: a start
            // 4.6 ticks into a quiet sleep adds 4.
            counter += static_cast<std::uint64_t>((clock.now() - from) / tick);
            continue; // a start: from here on a tick each second
        }
        counter += ticks;
        const bool due = counter % ticks_per_refresh == 0;
        if (hooks.recording_held()) {
            hooks.update_title();
            if (due) hooks.refresh();
        } else if (due) {
            // When idle, this picks up agenda changes and keeps the minutes in the title moving.
            hooks.update_title();
        }
    }
}

// ---------------------------------------------------------------------------------------------

Tray::Tray(shell::AppHandle app, TraySources sources, MenuActions actions, tray_icon::ItemFactory factory,
           const qrt::Clock& clock)
    : m_app(std::move(app)), m_sources(std::move(sources)), m_actions(std::move(actions)), m_factory(std::move(factory)),
      m_clock(clock) {}

// The tray must be owned by a shared_ptr: click handlers, posted steps and the ticker reach it
// through weak_from_this, which would otherwise be empty and turn them all into no-ops.
std::shared_ptr<Tray> Tray::make(shell::AppHandle app, TraySources sources, MenuActions actions,
                                 tray_icon::ItemFactory factory, const qrt::Clock& clock) {
    return std::make_shared<Tray>(std::move(app), std::move(sources), std::move(actions), std::move(factory), clock);
}

// Returns the error text on failure and nothing on success. A failure leaves no item, no ticker
// and m_created unset, so later refreshes are ignored.
std::optional<std::string> Tray::create() {
    tray_icon::ItemSpec spec;
    spec.id = std::string(tray_id);
    spec.tooltip = std::string(tray_tooltip);
    spec.menu = build_tray_menu(m_sources);
    spec.picture = tray_icon_image(*m_sources.state, *m_sources.recording);
    // The tray owns the item and the item may hold this handler; a strong pointer in it would keep
    // the tray alive through itself.
    std::weak_ptr<Tray> weak = weak_from_this();
    spec.on_click = [weak](std::string_view id) {
        auto self = weak.lock();
        if (!self) return;
        self->handle_menu_event(id);
        self->m_app.menu_event(id); // the application-wide route sees every menu's items
    };
    auto made = m_factory(std::move(spec));
    if (!made) return made.error();
    m_item = std::move(*made);
    // Set before the ticker and the first refresh, since both go through refresh functions that do
    // nothing until it is true.
    m_created.store(true);
    // The clock is taken by reference and must outlive the ticker. The recording slot is shared,
    // so watching for starts does not depend on the tray still being there.
    m_ticker = qrt::spawn_named("", [weak, recording = m_sources.recording, &clock = m_clock](std::stop_token stop) {
        TickerHooks hooks;
        hooks.recording_held = [weak] {
            auto self = weak.lock();
            return self && recording_held(*self->m_sources.recording);
        };
        hooks.update_title = [weak] {
            if (auto self = weak.lock()) self->refresh_title();
        };
        hooks.refresh = [weak] {
            if (auto self = weak.lock()) self->refresh();
        };
        hooks.watch_starts = [recording](std::function<void()> wake) {
            return recording->turns.watch_starts(std::move(wake));
        };
        hooks.start_pending = [recording] { return recording->turns.start_pending(); };
        run_tray_ticker(stop, clock, hooks);
    });
    // The spec carried the menu and picture but no title or visibility; this brings them in.
    refresh();
    return std::nullopt;
}

TrayView Tray::view() const {
    TrayView v;
    AppState& state = *m_sources.state;
    // One copy, so both visibility settings come from the same moment.
    Settings settings = state.settings_state.copy();
    v.visible = tray_visible(settings.show_tray, settings.show_in_dock, [&] { return qrec::is_recording(*m_sources.recording); });
    v.menu = build_tray_menu(m_sources);
    v.picture = &tray_icon_image(state, *m_sources.recording);
    v.title = tray_title(m_sources);
    return v;
}

// Does nothing before create() has made the item or after stop() has dropped it, so a step that
// was posted earlier and runs late is harmless.
void Tray::apply(const TrayView& view) {
    if (!m_item) return;
    m_item->set_visible(view.visible);
    (void)m_item->set_menu(view.menu); // a menu that cannot be built keeps the previous one
    if (view.picture) m_item->set_picture(*view.picture);
    m_item->set_label(view.title);
}

// The queued step holds only a weak pointer: if the tray is gone when it runs, nothing happens.
// Otherwise the lock keeps the tray alive until the step is done.
void Tray::post(std::function<void(Tray&)> step) {
    std::weak_ptr<Tray> weak = weak_from_this();
    m_app.post([weak, step = std::move(step)] {
        if (auto self = weak.lock()) qrt::guarded("tray", [&] { step(*self); });
    });
}

void Tray::refresh() {
    if (!m_created.load()) return;
    // The view is built here, on the calling thread, and only its application is posted. This
    // keeps menu building off the thread that runs the posted steps when the ticker is the caller.
    post([view = view()](Tray& self) { self.apply(view); });
}

void Tray::refresh_title() {
    if (!m_created.load()) return;
    post([title = tray_title(m_sources)](Tray& self) { self.apply_title(title); });
}

void Tray::apply_title(const std::string& title) {
    if (m_item) m_item->set_label(title);
}

void Tray::handle_menu_event(std::string_view id) {
    // An action that was not supplied is skipped, so a tray can run with only some of them set.
    auto call = [](const auto& fn, auto&&... args) {
        if (fn) fn(std::forward<decltype(args)>(args)...);
    };
    if (id == item_record) return call(m_actions.start_note);
    if (id == item_stop) return call(m_actions.end_note);
    if (id == item_open) return call(m_actions.show_main);
    if (id == item_settings) return call(m_actions.navigate_main, settings_page);
    if (id == item_calendar) return call(m_actions.navigate_main, calendars_page);
    if (id == item_logs) return call(m_actions.open_logs);
    if (id == item_quit) return call(m_actions.quit);
    if (id == item_note_ready) {
        // Taking the note makes the click work once. The refresh afterwards then builds a menu
        // without the ready row.
        auto note = m_sources.take_ready_note ? m_sources.take_ready_note() : std::nullopt;
        if (!note) return;
        call(m_actions.navigate_main, std::string_view(note->path));
        refresh();
        return;
    }
    // The rest of the id is the event's id and may be empty. The true is passed on as the remember
    // flag.
    if (id.starts_with(item_event_prefix)) return m_sources.agenda.open_meeting_link(id.substr(item_event_prefix.size()), true);
    if (id == item_back) return call(m_actions.main_script, "history.back()");
    if (id == item_forward) return call(m_actions.main_script, "history.forward()");
    if (id == item_reload) return call(m_actions.reload_main);
    if (id == item_permissions) {
        call(m_actions.show_main);
        // Without an address, or with one that does not parse, the window has been shown and
        // nothing is loaded.
        auto address = m_actions.main_address ? m_actions.main_address() : std::nullopt;
        auto current = address ? Url::parse(*address) : std::nullopt;
        if (!current) return;
        // The current path goes along as next, while the old query and fragment are dropped: a
        // page at /notes/x?a=1 gives the query next=/notes/x.
        auto welcome = current->with_path(welcome_page).with_query("next=" + current->path()).with_fragment(std::nullopt);
        return call(m_actions.load_main, std::string_view(welcome.str()));
    }
    if (id == item_update_check) {
        if (!m_sources.updater.available()) {
            qlog::info(target_tray, msg_not_in_build, {{"step", "update check"}});
            return;
        }
        // Marked first and then refreshed, so the menu posted here is built after the mark and
        // before the check begins.
        m_sources.updater.mark_checking_hook();
        refresh();
        m_sources.updater.check_now_hook();
    }
}

// Can be called again, or without a successful create(). It must not run on the ticker thread,
// which it joins.
void Tray::stop() {
    // Cleared first, so refreshes that come in from here on post nothing.
    m_created.store(false);
    if (m_ticker.joinable()) {
        m_ticker.request_stop();
        m_ticker.join();
    }
    m_item.reset();
}

} // namespace quelto
