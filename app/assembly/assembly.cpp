/*
 * Builds the whole program and runs its main loop. run_application first creates the shared state
 * objects and the shell options, then the application, and only then the page, tray, updater and
 * dispatcher that need its handle. The setup callback, which runs once the loop starts, installs
 * the page bridge and event handlers and hands over to start_running, which opens the main window
 * and starts the background work. The cleanup callback undoes this at exit through stop_running
 * and joins the remaining threads. Objects reach each other through shared pointers, or references
 * to locals of run_application, so declaration order matters.
 */
#include "assembly/assembly.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "app_agenda/agenda_app.h"
#include "atspi/meeting_inspection.h"
#include "cards/cards.h"
#include "core/ui_text.h"
#include "page/actions.h"
#include "page/downloads.h"
#include "assembly/card_wiring.h"
#include "assembly/detection_wiring.h"
#include "resources/assets.h"
#include "resources/app_context.h"
#include "resources/asset_provider.h"
#include "core/app_state.h"
#include "desktop/gtk/clipboard.h"
#include "desktop/deep_link.h"
#include "stages/feed.h"
#include "commands/dispatcher.h"
#include "detect/detect_state.h"
#include "commands/screen_share_arms.h"
#include "page/health.h"
#include "page/hooks.h"
#include "shell/ipc.h"
#include "shell/main_thread.h"
#include "log/log.h"
#include "core/names.h"
#include "notes_ready/notes_ready.h"
#include "desktop/notifications.h"
#include "core/logging.h"
#include "core/paths.h"
#include "quelto_audio/recording.h"
#include "page/setup.h"
#include "page/floater.h"
#include "page/recorder_window.h"
#include "quelto_audio/device_reactions.h"
#include "desktop/global_shortcuts.h"
#include "stage/stages.h"
#include "stage/screensaver.h"
#include "stages/stage_windows.h"
#include "assembly/update_wiring.h"
#include "runtime/callback.h"
#include "desktop/window_state.h"
#include "desktop/gtk/window_state_gtk.h"
#include "tray/tray.h"
#include "tray_icon/gtk/indicator.h"

namespace quelto {

namespace {

// The context is built on a thread of its own with an 8 MiB stack. A failure inside ends the
// process with status 101 and a line on standard error.
resources::AppContext build_context() {
    try {
        return resources::build_app_context_on_context_thread();
    } catch (const std::exception& e) {
        qlog::error(target_app, msg_context_failed, {{"error", e.what()}});
        std::fprintf(stderr, "quelto-desktop: %s\n", msg_context_failed.data());
        // std::exit does not unwind run_application's locals, so nothing built there before this
        // call is destroyed.
        std::exit(context_failure_status);
    }
}

// A later launch: a single "quelto:" link goes to the deep-link listeners; the main window
// comes forward in every case.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args) {
    const std::string_view schemes[] = {desktop::deep_link_scheme};
    if (auto link = desktop::deep_link_from_args(args, schemes)) {
        const std::string links[] = {*link};
        shell::emit(app, std::string(desktop::deep_link_event),
                    shell::Json::parse(desktop::deep_link_event_payload(links)));
    }
    show_main_window(app);
}

gboolean on_quit_signal(gpointer data) {
    // GLib calls this from C code, which an exception must not cross, so the quit runs inside the
    // guard.
    qrt::guarded("quit signal", [data] { static_cast<const PageActions*>(data)->quit(); });
    // Continuing keeps the source installed, so a second signal is handled here too instead of
    // ending the process by default. The data pointer must therefore stay valid as long as the
    // loop runs.
    return G_SOURCE_CONTINUE;
}

// The tray on the desktop's indicator; without an updater its "check for updates" is skipped.
std::shared_ptr<Tray> make_tray(const PageActions& page, const std::shared_ptr<AppState>& state,
                                const std::shared_ptr<NotesReady>& notes, const AgendaServices& agenda,
                                const std::shared_ptr<Updates>& updates) {
    const auto& app = page.app();
    TraySources sources;
    sources.state = state;
    sources.recording = page.recording();
    sources.agenda = agenda;
    if (updates) {
        sources.updater.mark_checking_hook = [updates] { updates->state().status.set(std::string(status_checking)); };
        sources.updater.check_now_hook = [updates] { updates->check_update_now(); };
    }
    auto row = [](const std::optional<ReadyNote>& note) -> std::optional<ReadyNoteRow> {
        if (!note) return std::nullopt;
        return ReadyNoteRow{note->title, note->path};
    };
    sources.ready_note = [notes, row] { return row(notes->ready_note.copy()); };
    sources.take_ready_note = [notes, row] { return row(notes->ready_note.take()); };
    MenuActions actions;
    actions.start_note = [page] { page.start_recording_note(std::nullopt); };
    actions.end_note = [page] { page.send(action_end); };
    actions.show_main = [app] { show_main_window(app); };
    actions.navigate_main = [app](std::string_view address) { navigate_main(app, address); };
    actions.open_logs = [] { open_log_dir(); };
    actions.quit = [page] { page.quit(); };
    actions.main_script = [app](std::string_view script) {
        // The window is looked up at each call rather than captured, because it may be closed or
        // not built yet when a menu item is chosen; a missing window makes the item do nothing.
        if (auto window = app.window(main_label)) window->evaluate(std::string(script));
    };
    actions.reload_main = [app] {
        if (auto window = app.window(main_label)) window->reload();
    };
    actions.main_address = [app]() -> std::optional<std::string> {
        auto window = app.window(main_label);
        if (!window) return std::nullopt;
        auto address = window->url();
        if (address.empty()) return std::nullopt;
        return address;
    };
    actions.load_main = [app](std::string_view url) {
        if (auto window = app.window(main_label)) window->navigate(std::string(url));
    };
    return Tray::make(app, std::move(sources), std::move(actions), tray_icon::create_indicator);
}

// Calls that commands make on the desktop. The tray is held weakly, so a command arriving after
// the tray is gone refreshes nothing and the services do not prolong its life. The notification
// function is taken over by value.
DesktopCalls desktop_calls(const shell::AppHandle& app, std::shared_ptr<const RecorderWindow> recorder,
                           ShowNotification notify, const std::weak_ptr<Tray>& tray) {
    DesktopCalls services;
    services.refresh_tray = [tray] {
        if (auto t = tray.lock()) t->refresh();
    };
    services.show_main_window = [app] { show_main_window(app); };
    services.close_recorder_window = [recorder] { recorder->close(); };
    services.set_clipboard_text = [](std::string_view text) -> std::optional<std::string> {
        // The clipboard belongs to the main thread, so the request is sent there and waited for up
        // to 5 seconds. The text is copied because the request may still be queued after this wait
        // gives up and the caller's view has ended.
        auto answer = shell::ask([copy = std::string(text)] { return desktop::set_clipboard_text(copy); },
                                 std::chrono::seconds(5));
        // There are two layers of optional: no outer value means no answer came in time; otherwise
        // the inner one is passed on, holding an error text or nothing.
        if (!answer) return std::string(desktop::clipboard_unsupported);
        return *answer;
    };
    services.show_notification = std::move(notify);
    return services;
}

// Adapts the agenda to the tray's own event type. Every hook shares ownership of the AgendaApp and
// reads it afresh, so nothing here is cached between calls.
AgendaServices agenda_services(std::shared_ptr<const AgendaApp> agenda) {
    AgendaServices services;
    auto tray_event = [](const qagenda::Event& e) {
        return AgendaEvent{e.id, e.name, std::chrono::time_point_cast<std::chrono::system_clock::duration>(e.start),
                           std::chrono::time_point_cast<std::chrono::system_clock::duration>(e.end)};
    };
    services.upcoming_events_hook = [agenda, tray_event](std::size_t limit) {
        std::vector<AgendaEvent> events;
        for (const auto& e : agenda->upcoming_events(limit)) events.push_back(tray_event(e));
        return events;
    };
    services.connected_calendars_hook = [agenda] { return agenda->connected_calendars(); };
    // The label needs the whole event (its platform and bot), which the tray does not carry.
    services.format_event_label_hook = [agenda](const AgendaEvent& event, std::string_view lang) {
        // The event is found again by id with no practical limit, since the tray's list may be
        // shorter than the agenda's. For an id that has dropped out of the upcoming events, for
        // instance because the meeting ended between the two reads, the plain name is the label.
        for (const auto& e : agenda->upcoming_events(std::numeric_limits<std::size_t>::max()))
            if (e.id == event.id) return format_event_label(e, lang);
        return event.name;
    };
    services.open_meeting_link_hook = [agenda](std::string_view id, bool remember) {
        agenda->open_meeting_link(id, remember);
    };
    return services;
}

// The page's objects besides its actions, built before the loop runs.
struct Page {
    std::shared_ptr<Downloads> downloads;
    std::shared_ptr<const RecorderWindow> recorder;
    std::shared_ptr<const PageHealth> health;
};

// What the start step started; stop_running stops it at exit.
struct Running {
    // All of these are empty until start_running fills them, and stop_running releases them in its
    // own order rather than by reverse declaration.
    std::unique_ptr<desktop::GlobalShortcuts> shortcuts;
    std::unique_ptr<quelto_audio::InputWatch> input_watch;
    std::unique_ptr<qstage::ScreenWatch> screen_watch;
    std::jthread agenda_ticker;
    // Kept only for its lifetime: the type is erased, and releasing it stops detection.
    std::shared_ptr<void> meeting_detection;
    std::unique_ptr<Floater> floater;
};

// The start step: once on the main thread when the loop starts, in this order.
std::unique_ptr<Running> start_running(const PageActions& page, const Page& page_parts,
                                       const std::vector<std::string>& args, std::string_view error_bar, Tray& tray,
                                       const std::shared_ptr<Updates>& updates, const std::shared_ptr<Cards>& cards,
                                       const StageWindows& stage_windows, const std::shared_ptr<detect::DetectState>& detect,
                                       const std::shared_ptr<const AgendaApp>& agenda, const Detection& detection) {
    const auto& app = page.app();
    auto& state = page.state();
    auto running = std::make_unique<Running>();
    // Settings are loaded before the window is built and the threads start, since those work on
    // the same state.
    load_settings_file(state);
    build_main_window(app, state, error_bar, page_parts.downloads);
    // A tray failure ends the start: create returns a reason on failure and nothing on success.
    if (auto failure = tray.create()) qlog::panic("Failed to setup app: " + *failure);
    connect_deep_links(app, args);
    running->agenda_ticker = agenda->start_ticker();
    updates->start_loop(std::chrono::steady_clock::now());
    auto actions = card_actions(page, detect);
    // card_actions leaves this one empty. Passing true makes a meeting opened from a card the
    // joined one, as with the automatic opening when auto_notes is on.
    actions.open_meeting_link = [agenda](std::string_view id) { agenda->open_meeting_link(id, true); };
    add_update_card_actions(actions, updates);
    // The handler is installed only after the last action is filled in, because the actions are
    // moved into it and cannot be extended afterwards.
    cards->install_card_callbacks(card_answer_handler(cards, std::move(actions)));
    running->shortcuts = register_shortcuts(page);
    running->input_watch = std::make_unique<quelto_audio::InputWatch>(quelto_audio::InputWatchHooks{
        [recording = page.recording()] { return qrec::is_recording(*recording); },
        [page](std::string_view action) { page.send(action); }});
    running->screen_watch = stage_windows.start_screen_watch();
    running->meeting_detection = start_detection(detection);
    running->floater = page_parts.recorder->start_floater(detect);
    return running;
}

// At exit, main thread: the start step's work stops, then the loops and threads that outlive
// it, and last the recording still held.
void stop_running(std::unique_ptr<Running> running) {
    // Null when the program ends before start_running has returned, in which case nothing was
    // handed over to stop.
    if (!running) return;
    running->shortcuts.reset();
    running->input_watch.reset();
    running->screen_watch.reset();
    running->agenda_ticker = {}; // stops and joins it
    running->floater.reset();
    running->meeting_detection.reset(); // stops the detector, joins its threads
}

// A recording still held at exit is stopped here, so its backups are complete on disk.
void stop_leftover_recording(qrec::RecordingSlot& slot) {
    // Taking the recording empties the slot first, so code that looks at the slot finds no
    // recording while this one is being stopped.
    auto recording = slot.recording.take();
    if (!recording) return;
    qlog::warn(target_app, msg_stopping_recording);
    quelto_audio::stop_recording(std::move(recording));
    slot.since.set(std::nullopt);
}

} // namespace

int run_application(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    await_replaced_program();

    // Kept window geometry: "main" and "recorder" only, beside the settings.
    std::unique_ptr<desktop::WindowStateKeeper> keeper;
    auto state = std::make_shared<AppState>();
    auto recording = std::make_shared<qrec::RecordingSlot>();
    auto health = std::make_shared<Health>();
    auto notes = std::make_shared<NotesReady>();
    auto feed = std::make_shared<Feed>();
    auto page_threads = std::make_shared<PageThreads>();
    auto stages = std::make_shared<qstage::Stages>();
    auto cards = std::make_shared<Cards>(make_card_component(), stages);
    auto detect = std::make_shared<detect::DetectState>();
    std::shared_ptr<desktop::Notifier> notifier;

    resources::AppContext context = build_context();

    shell::AppOptions options;
    options.app_id = std::string(resources::app_identifier);
    options.unique = true;
    options.assets = resources::asset_provider(*context.assets);
    options.default_icon_rgba = context.default_icon_rgba;
    options.second_instance = [](shell::AppHandle app, std::vector<std::string> other, std::string) {
        on_second_instance(app, other);
    };
    // The keeper is made in setup before the main window, so that window can be tracked; without a
    // configuration directory there is no keeper and no geometry is kept.
    options.prepare_window = [&keeper](void* window, const std::string& label) {
        if (keeper) keeper->track(static_cast<GtkWindow*>(window), label);
    };

    std::unique_ptr<Running> running;
    std::shared_ptr<const PageActions> page;
    std::shared_ptr<const StageWindows> stage_windows;
    Page page_parts;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<Updates> updates;
    std::shared_ptr<const AgendaApp> agenda_app;
    std::shared_ptr<const Detection> detection;
    // A missing asset gives an empty error bar instead of failing the start.
    const std::string error_bar(resources::embedded_assets().get(resources::error_bar_key).value_or(""));

    // Capture by reference is needed: options move into the application before page, tray,
    // dispatcher and the others are assigned, and this body reads them only once the loop runs.
    // Copies of those pointers made here would be null.
    options.setup = [&](shell::AppHandle app) {
        if (!app.owns_bus_name()) qlog::warn(target_app, msg_no_session_bus);
        if (auto dir = app_config_dir())
            keeper = std::make_unique<desktop::WindowStateKeeper>(*dir / desktop::window_state_file_name,
                                                                  is_persisted_window);
        if (auto connected = desktop::Notifier::connect(std::string(product_name)))
            std::atomic_store(&notifier, std::shared_ptr<desktop::Notifier>(std::move(connected.value())));
        else
            qlog::warn(target_app, "desktop notifications are not available", {{"error", connected.error()}});
        add_card_icon(context.default_icon_rgba, static_cast<int>(resources::default_window_icon_size));

        // The bridge goes in before start_running builds the main window, so that the page's first
        // calls find a dispatcher. By now it exists and can be captured by value.
        shell::install_page_bridge(
            app, context.authority.grants, [dispatcher](shell::Call call) { return dispatcher->dispatch(std::move(call)); },
            context.check_app_commands);
        app.on_window_event(
            [health = page_parts.health](const shell::WindowEvent& event) { health->on_window_event(event); });
        app.on_window_event(
            [stage_windows](const shell::WindowEvent& event) { stage_windows->on_window_event(event); });
        // SIGTERM and SIGINT quit like the tray's quit item.
        g_unix_signal_add(SIGTERM, on_quit_signal, new PageActions(*page));
        g_unix_signal_add(SIGINT, on_quit_signal, new PageActions(*page));
        running = start_running(*page, page_parts, args, error_bar, *tray, updates, cards, *stage_windows, detect,
                                agenda_app, *detection);
    };
    options.cleanup = [&](shell::AppHandle) {
        tray->stop();
        // Moving the pointer leaves running null; the start step's work ends before the feed, the
        // updater and the page threads are stopped.
        stop_running(std::move(running));
        feed->stop_all();
        if (updates) updates->stop();
        page_threads->set.join_all(); // before the leftover stop: an end fallback may be stopping it
        stop_leftover_recording(*recording);
        if (keeper)
            if (auto failure = keeper->save())
                qlog::warn(target_app, "could not save the window state", {{"error", *failure}});
    };

    // Declared after every local that the callbacks refer to, so it is destroyed before them.
    shell::Application application(std::move(options));
    auto app = application.handle();
    app.manage(state);
    app.manage(health);
    app.manage(notes);
    stages->keep_awake.use(qstage::screensaver_inhibitor());
    app.manage(stages);
    stage_windows = std::make_shared<const StageWindows>(app, stages);
    app.manage(feed);
    auto agenda = std::make_shared<qagenda::AgendaState>();
    app.manage(agenda);
    // The hooks are called on the ticker's thread, so they ask the shared cards and recording at
    // that moment; the card's language is also read when it is raised, not when this is built.
    agenda_app = std::make_shared<const AgendaApp>(
        state, agenda, [cards] { return cards->pending() != nullptr; },
        [state, cards](const qagenda::SoonCard& card) {
            return cards->show_soon_card(ui_language(*state), card);
        },
        [recording] { return qrec::is_recording(*recording); });
    app.manage(std::make_shared<Sampler>());
    // The page's objects and the updater call the tray, built next; it exists before any starts.
    page = std::make_shared<const PageActions>(app, state, recording, page_threads, [&tray] { tray->refresh(); });
    // Refers to the variable, not to the notifier, because the copies handed out below are made
    // before setup connects it. Until then, or when connecting failed, a notification is dropped.
    auto notify = [&notifier](std::string_view title, std::string_view body) {
        if (auto n = std::atomic_load(&notifier)) n->notify(title, body);
    };
    page_parts.downloads = std::make_shared<Downloads>(app, state, notify);
    auto recorder_flags = std::make_shared<RecorderFlags>();
    page_parts.recorder = std::make_shared<const RecorderWindow>(*page, recorder_flags);
    page_parts.health = std::make_shared<const PageHealth>(health, recorder_flags, *page);
    updates = make_updates(*page, state, detect, cards, [&tray] { tray->refresh(); });
    tray = make_tray(*page, state, notes, agenda_services(agenda_app), updates);
    // Menu items named "app:<id>" act as the tray's <id>, from whichever menu they come.
    app.on_menu_event([weak = std::weak_ptr<Tray>(tray)](const shell::AppHandle& handle, std::string_view id) {
        on_app_menu_event(handle, id, [weak](const shell::AppHandle&, std::string_view item) {
            if (auto t = weak.lock()) t->handle_menu_event(item);
        });
    });
    // Must come after make_tray: the weak pointer is taken from tray's value now, so built earlier
    // it would stay empty for good.
    auto services = std::make_shared<const DesktopCalls>(desktop_calls(app, page_parts.recorder, notify, tray));
    app.manage(detect);
    dispatcher =
        std::make_shared<Dispatcher>(services, std::make_shared<Autostart>(), detect, recorder_flags, cards, recording);
    // The accessibility worker: meeting detection and the screen-share sampling ask it.
    auto inspections = std::make_shared<atspi::InspectionWorker>(qrt::is_main_thread);
    app.manage(inspections);
    detection = std::make_shared<const Detection>(make_detection(*page, state, detect, agenda, inspections, cards));
    return application.run(argc, argv);
}

} // namespace quelto
