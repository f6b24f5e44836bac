// A test program (never shipped): the program's cards wired as the assembled program wires
// them (card windows with the program's icon, prompts, answer callbacks and their actions) in
// a shell app whose main window shows the web application at QUELTO_URL, with the state the
// program manages (application state, desktop services, detection state, stage registry), its
// command dispatcher for the recording commands, and its log file. Commands come one a line on
// standard input and run on the main thread; what happens goes to standard output:
//   show {prompt as JSON}   SHOWN <card id> <1 shown | 0 held back by a stage window>
//   clear                   CLEARED
//   pending                 PENDING none | PENDING <card id> <kind>
//   cards                   CARDS[ <key>]...   (open card windows, stacking order)
//   stage_open, stage_close STAGE <open stage windows>
//   record, stop            RECORD ok|failed <answer>, STOP ok|failed <answer> (audio_start, audio_stop)
//   recording               RECORDING 0|1
//   quiet                   QUIET <ms since the call was last heard>
//   end                     the page action "end"
//   hold                    HOLD <end card allowed 599 s on> <601 s on>
//   snoozed <app id>        SNOOZED <decides 1,799 s on> <1,801 s on> (the app is made active first)
//   quit
// Unasked: READY, CALLBACK <code> <id>, HOOK <action>[ <args>], MAP <key> open=<keys>, TRAY refresh.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "assembly/card_wiring.h"
#include "demo_host.h"
#include "cards/cards.h"
#include "commands/dispatcher.h"
#include "core/app_state.h"
#include "core/logging.h"
#include "stage/stages.h"
#include "core/ui_text.h"
#include "core/web_app.h"
#include "detect/detect_state.h"
#include "notification/gtk/card_icons.h"
#include "notification/gtk/card_windows.h"
#include "page/actions.h"
#include "page/recorder_flags.h"
#include "resources/app_context.h"
#include "quelto_audio/recording.h"
#include "resources/assets.h"
#include "shell/application.h"
#include "shell/ipc.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using demo_host::say;

std::string opt(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "-"; }

// The assembly's actions, each call printed first; the hooks the assembly leaves empty print only.
quelto::CardActions printing(quelto::CardActions a) {
    auto hook = [](std::string line) { say("HOOK " + line); };
    a.start_recording_note = [next = a.start_recording_note, hook](const std::optional<std::string>& title) {
        hook("start_recording_note " + opt(title));
        next(title);
    };
    a.invite_bot = [next = a.invite_bot, hook](std::string_view link, const std::optional<std::string>& title) {
        hook("invite_bot \"" + std::string(link) + "\" " + opt(title));
        next(link, title);
    };
    a.snooze_meeting_app = [next = a.snooze_meeting_app, hook](std::string_view id) {
        hook("snooze_meeting_app " + std::string(id));
        next(id);
    };
    a.navigate_main = [next = a.navigate_main, hook](std::string_view url) {
        hook("navigate_main " + std::string(url));
        next(url);
    };
    a.send_end = [next = a.send_end, hook] {
        hook("send_end");
        next();
    };
    a.hold_end_check = [next = a.hold_end_check, hook] {
        hook("hold_end_check");
        next();
    };
    a.quiet_ms = [next = a.quiet_ms, hook] {
        auto ms = next();
        hook("quiet_ms " + std::to_string(ms));
        return ms;
    };
    if (!a.open_meeting_link) a.open_meeting_link = [hook](std::string_view id) { hook("open_meeting_link " + std::string(id)); };
    if (!a.install_update_now) a.install_update_now = [hook] { hook("install_update_now"); };
    if (!a.defer_update) a.defer_update = [hook](std::string_view v) { hook("defer_update " + std::string(v)); };
    return a;
}

quelto::CardPrompt prompt_of(const Json& j, quelto::AppState& state, quelto::Cards& cards) {
    quelto::CardPrompt p;
    auto text = [&](const char* key) { return j.contains(key) ? j[key].get<std::string>() : std::string(); };
    auto maybe = [&](const char* key) -> std::optional<std::string> {
        if (!j.contains(key)) return std::nullopt;
        return j[key].get<std::string>();
    };
    p.kind = text("kind");
    p.app_id = text("app_id");
    p.app_name = text("app_name");
    p.language = j.contains("language") ? text("language") : quelto::ui_language(state);
    p.detail = maybe("detail");
    p.event_id = maybe("event_id");
    p.bot_link = maybe("bot_link");
    if (j.contains("prep")) p.prep = quelto::CardPrep{j["prep"].value("text", ""), j["prep"].value("url", "")};
    p.amount = j.value("amount", 0u);
    p.ask_access = j.value("ask_access", false);
    p.id = cards.next_number();
    return p;
}

std::string keys_text() {
    std::string out;
    for (const auto& k : qcard::open_card_keys()) out += " " + k;
    return out;
}

// Card windows mapped, with the cards open at that moment.
gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(widget) ||
        !gtk_style_context_has_class(gtk_widget_get_style_context(widget), qcard::card_window_class))
        return TRUE;
    std::string key = "?";
    for (const auto& k : qcard::open_card_keys())
        if (GTK_WIDGET(qcard::open_card_window(k)) == widget) key = k;
    say("MAP " + key + " open=" + keys_text());
    return TRUE;
}

struct Demo {
    shell::AppHandle app;
    std::shared_ptr<quelto::AppState> state;
    std::shared_ptr<qrec::RecordingSlot> recording = std::make_shared<qrec::RecordingSlot>();
    std::shared_ptr<qstage::Stages> stages;
    std::shared_ptr<detect::DetectState> detect;
    std::shared_ptr<quelto::Cards> cards;
    std::unique_ptr<quelto::Dispatcher> dispatcher;
    std::shared_ptr<const quelto::PageActions> page;

    void native_command(const std::string& name, shell::Json args, const std::string& tag) {
        dispatcher->dispatch(shell::Call::native(name, std::move(args), "main", "https://quelto.app/", app,
                                                 [tag](bool ok, std::string text) {
                                                     say(tag + (ok ? " ok " : " failed ") + text);
                                                 }));
    }

    void run(const std::string& line) {
        auto space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "show") {
            auto p = prompt_of(Json::parse(rest), *state, *cards);
            auto id = quelto::card_id(p.id);
            bool shown = cards->show_card(std::move(p));
            say("SHOWN " + id + (shown ? " 1" : " 0"));
        } else if (word == "clear") {
            cards->clear_card_prompt();
            say("CLEARED");
        } else if (word == "pending") {
            auto p = cards->pending();
            say(p ? "PENDING " + quelto::card_id(p->id) + " " + p->kind : "PENDING none");
        } else if (word == "cards") {
            say("CARDS" + keys_text());
        } else if (word == "stage_open" || word == "stage_close") {
            auto windows = stages->windows.lock();
            if (word == "stage_open") windows->emplace("stage-screen-1920x1080", qstage::StageWindow{"screen@1920x1080", "/events/1/stage"});
            else windows->clear();
            say("STAGE " + std::to_string(windows->size()));
        } else if (word == "record") {
            native_command("audio_start", shell::Json{{"onFrame", "__CHANNEL__:1"}, {"echoControl", false}}, "RECORD");
        } else if (word == "stop") {
            native_command("audio_stop", shell::Json::object(), "STOP");
        } else if (word == "recording") {
            say(std::string("RECORDING ") + (qrec::is_recording(*recording) ? "1" : "0"));
        } else if (word == "quiet") {
            auto slot = recording->recording.lock();
            say("QUIET " + std::to_string(*slot ? quelto_audio::recording_elapsed_ms(**slot) : 0));
        } else if (word == "end") {
            page->send(quelto::action_end);
        } else if (word == "hold") {
            auto now = detect::DetectState::Clock::now();
            auto g = detect->generation();
            say("HOLD " + std::to_string(detect->may_raise_end_card(g, now + 599s)) + " " +
                  std::to_string(detect->may_raise_end_card(g, now + 601s)));
        } else if (word == "snoozed") {
            const detect::InstalledApp apps[] = {{rest, rest}};
            detect->on_mic_started(apps, {}, [](std::string_view) { return false; });
            auto now = detect::DetectState::Clock::now();
            say("SNOOZED " + std::to_string(detect->may_decide(rest, now + 1799s)) + " " +
                  std::to_string(detect->may_decide(rest, now + 1801s)));
        } else if (word == "quit") {
            app.exit(0);
        } else {
            say("UNKNOWN " + word);
        }
    }
};

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto* demo = static_cast<Demo*>(data);
    gchar* text = nullptr;
    gsize length = 0;
    if (condition & G_IO_IN) {
        while (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL && text) {
            std::string line(text, length);
            g_free(text);
            text = nullptr;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) {
                try {
                    demo->run(line);
                } catch (const std::exception& e) {
                    say(std::string("ERROR ") + e.what());
                }
            }
            if (!(g_io_channel_get_buffer_condition(channel) & G_IO_IN)) break;
        }
        return G_SOURCE_CONTINUE;
    }
    demo->app.exit(0); // standard input closed
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    quelto::start_logging(false);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Only the context and options: the cards need no page bridge of their own here.
    auto host = demo_host::make_demo(argc, argv);
    auto& context = host.context;
    auto& options = host.options;

    Demo demo;
    auto threads = std::make_shared<quelto::PageThreads>();
    demo.state = std::make_shared<quelto::AppState>();
    demo.stages = std::make_shared<qstage::Stages>();
    demo.detect = std::make_shared<detect::DetectState>();
    demo.cards = std::make_shared<quelto::Cards>(quelto::make_card_component(), demo.stages);
    options.setup = [&](shell::AppHandle app) {
        demo.app = app;
        // No tray here: its refresh marks the ends of recording starts, stops and fallbacks.
        auto services = std::make_shared<quelto::DesktopCalls>();
        services->refresh_tray = [] { say("TRAY refresh"); };
        demo.dispatcher = std::make_unique<quelto::Dispatcher>(services, std::make_shared<quelto::Autostart>(), demo.detect,
                                                               std::make_shared<quelto::RecorderFlags>(), demo.cards,
                                                               demo.recording);
        quelto::add_card_icon(context.default_icon_rgba, static_cast<int>(resources::default_window_icon_size));
        demo.page = std::make_shared<const quelto::PageActions>(app, demo.state, demo.recording, threads,
                                                                [] { say("TRAY refresh"); });
        auto answer = quelto::card_answer_handler(demo.cards, printing(quelto::card_actions(*demo.page, demo.detect)));
        demo.cards->install_card_callbacks([answer](const std::string& id, qcard::CardAnswer code) {
            say("CALLBACK " + std::to_string(code) + " " + id);
            answer(id, code);
        });
        g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map_event, nullptr, nullptr);

        shell::WindowBuilder b;
        b.label = std::string(quelto::main_label);
        b.title = "card demo";
        b.size = {800, 600};
        b.page = shell::PageSource::remote(quelto::base_url().str());
        auto created = app.create_window(std::move(b));
        if (!created.window) {
            say("ERROR " + created.error);
            app.exit(3);
            return;
        }
        GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
        g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &demo);
        g_io_channel_unref(in);
        say("READY");
    };
    shell::Application application(std::move(options));
    auto app = application.handle();
    app.manage(demo.state);
    app.manage(demo.stages);
    app.manage(demo.detect);
    const int code = application.run(argc, argv);
    say("EXIT code=" + std::to_string(code));
    return code;
}
