#include "assembly/assembly.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "page/actions.h"
#include "assembly/card_wiring.h"
#include "resources/assets.h"
#include "resources/app_context.h"
#include "resources/asset_provider.h"
#include "core/app_state.h"
#include "desktop/gtk/clipboard.h"
#include "desktop/deep_link.h"
#include "core/desktop_services.h"
#include "commands/dispatcher.h"
#include "page/health.h"
#include "shell/ipc.h"
#include "log/log.h"
#include "core/names.h"
#include "notes_ready/notes_ready.h"
#include "desktop/notifications.h"
#include "core/paths.h"
#include "quelto_audio/recording.h"
#include "page/setup.h"
#include "core/stages.h"
#include "stage/screensaver.h"
#include "stages/stage_windows.h"
#include "runtime/runtime.h"
#include "desktop/window_state.h"
#include "desktop/gtk/window_state_gtk.h"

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
    qrt::guarded("quit signal", [data] { quit_app(*static_cast<shell::AppHandle*>(data)); });
    return G_SOURCE_CONTINUE;
}

DesktopServices desktop_services(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<desktop::Notifier>& notifier) {
    DesktopServices services;
    services.show_main_window_hook = [app] { show_main_window(app); };
    services.close_recorder_window_hook = [app, state] {
        auto window = app.window(recorder_label);
        if (!window) return;
        state->recorder.closing.store(true);
        window->close();
    };
    services.set_clipboard_text_hook = [](std::string_view text) -> std::optional<std::string> {
        auto answer = shell::ask([copy = std::string(text)] { return desktop::set_clipboard_text(copy); },
                                 std::chrono::seconds(5));
        if (!answer) return std::string(desktop::clipboard_unsupported);
        return *answer;
    };
    services.show_notification_hook = [&notifier](std::string_view title, std::string_view body) {
        if (auto n = std::atomic_load(&notifier)) n->notify(title, body);
    };
    // The tray arrives with its own subsystem; until then there is nothing to refresh.
    return services;
}

// A recording still held at exit is stopped here, so its backups are complete on disk.
void stop_leftover_recording(AppState& state) {
    auto recording = state.recording_slot.take();
    if (!recording) return;
    qlog::warn(target_app, msg_stopping_recording);
    quelto_audio::stop_recording(std::move(recording));
    state.recording_since.set(std::nullopt);
}

} // namespace

int run_application(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    // Kept window geometry: "main" and "recorder" only, beside the settings.
    std::unique_ptr<desktop::WindowStateKeeper> keeper;
    auto state = std::make_shared<AppState>();
    auto health = std::make_shared<Health>();
    auto notes = std::make_shared<NotesReady>();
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
    options.prepare_window = [&keeper](void* window, const std::string& label) {
        if (keeper) keeper->track(static_cast<GtkWindow*>(window), label);
    };

    std::shared_ptr<Running> running;
    SetupContext setup_context{args, resources::embedded_assets().get(resources::error_bar_key).value_or(""), {}, {}};
    setup_context.start_screen_watch = [](const shell::AppHandle& app) -> std::shared_ptr<void> {
        return start_screen_watch(app);
    };
    setup_context.install_card_callbacks = [](const shell::AppHandle& app) {
        install_card_callbacks(card_answer_handler(app, card_actions(app)));
    };

    options.setup = [&](shell::AppHandle app) {
        if (!app.owns_bus_name()) qlog::warn(target_app, msg_no_session_bus);
        if (auto dir = app_config_dir())
            keeper = std::make_unique<desktop::WindowStateKeeper>(*dir / desktop::window_state_file_name,
                                                                  is_persisted_window);
        if (auto connected = desktop::Notifier::connect(std::string(product_name)))
            std::atomic_store(&notifier, std::shared_ptr<desktop::Notifier>(std::move(connected.value())));
        else
            qlog::warn(target_app, "desktop notifications are not available", {{"error", connected.error()}});
        qlog::info(target_setup, msg_not_in_build, {{"step", "updater"}});
        install_card_windows(context.default_icon_rgba, static_cast<int>(resources::default_window_icon_size));

        shell::install_page_bridge(app, context.authority.grants, invoke_dispatch, context.check_app_commands);
        app.on_window_event([app](const shell::WindowEvent& event) { health_watchdog(app, event); });
        app.on_window_event([app](const shell::WindowEvent& event) { on_stage_window_event(app, event); });
        // SIGTERM and SIGINT quit like the tray's quit item.
        g_unix_signal_add(SIGTERM, on_quit_signal, new shell::AppHandle(app));
        g_unix_signal_add(SIGINT, on_quit_signal, new shell::AppHandle(app));
        running = setup_app(app, setup_context);
    };
    options.cleanup = [&](shell::AppHandle) {
        stop_running(std::move(running));
        stop_leftover_recording(*state);
        if (keeper)
            if (auto failure = keeper->save())
                qlog::warn(target_app, "could not save the window state", {{"error", *failure}});
    };

    shell::Application application(std::move(options));
    auto app = application.handle();
    app.manage(state);
    app.manage(health);
    app.manage(notes);
    auto stages = std::make_shared<Stages>();
    stages->keep_awake.use(qstage::screensaver_inhibitor());
    app.manage(stages);
    app.manage(std::make_shared<DesktopServices>(desktop_services(app, state, notifier)));
    return application.run(argc, argv);
}

} // namespace quelto
