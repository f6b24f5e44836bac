// A test program (never shipped): the shell with the page bridge, the program's grants and
// dispatcher, plus a few demo commands granted to the service's https origin. It opens one
// window per "LABEL=URL" argument and ends when a page calls demo_done (or after 60 s).
// Prints "EXIT code=N" when it ends, "STREAM start|end" around a frame stream, and every log
// record of warn level or above as "LOG <message> name=value ...".
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "demo_host.h"
#include "dispatch_call.h"
#include "resources/commands.h"
#include "shell/application.h"
#include "commands/dispatcher.h"
#include "page/recorder_flags.h"
#include "shell/ipc.h"
#include "log/log.h"

namespace {

using shell::Json;

using demo_host::say;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Frame streams of demo_frames still sending; demo_streams tells a page.
std::atomic<int> streams_running{0};

// Demo commands; anything else goes to the program's dispatcher.
bool demo_commands(shell::Call call) {
    const auto& name = call.command();
    if (name == "demo_echo") {
        if (call.has_bytes()) {
            unsigned sum = 0;
            for (unsigned char c : call.bytes()) sum += c;
            Json r = Json::object();
            r["bytes"] = call.bytes().size();
            r["sum"] = sum;
            call.resolve(r);
        } else {
            call.resolve(call.json());
        }
        return true;
    }
    if (name == "demo_worker") {
        std::thread([call] { call.resolve(Json{{"main", qrt::is_main_thread()}}); }).detach();
        return true;
    }
    if (name == "demo_frames") {
        // Streams frames from a worker: count frames of `size` bytes, `interval_ms` apart;
        // `numbered` puts the frame's number in its first four bytes (little-endian).
        auto id = shell::parse_channel_ref(call.json().value("onFrame", ""));
        if (!id) {
            call.reject("no channel");
            return true;
        }
        auto channel = call.channel(*id);
        int count = call.json().value("count", 1000);
        int size = call.json().value("size", 7680);
        int interval_ms = call.json().value("interval_ms", 0);
        bool numbered = call.json().value("numbered", false);
        streams_running.fetch_add(1);
        call.app().tasks().spawn([channel, count, size, interval_ms, numbered, call] {
            double cpu0 = cpu_seconds();
            auto t0 = std::chrono::steady_clock::now();
            say("STREAM start");
            for (int i = 0; i < count; ++i) {
                std::string frame(static_cast<std::size_t>(size), '\0');
                for (int j = 0; j < size; ++j) frame[static_cast<std::size_t>(j)] = static_cast<char>((i * 31 + j) & 0xff);
                for (int b = 0; numbered && b < 4 && b < size; ++b)
                    frame[static_cast<std::size_t>(b)] = static_cast<char>((static_cast<unsigned>(i) >> (8 * b)) & 0xff);
                channel.send_bytes(std::move(frame));
                if (interval_ms) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(interval_ms * (i + 1)));
            }
            say("STREAM end sent=" + std::to_string(count));
            double cpu = cpu_seconds() - cpu0;
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            streams_running.fetch_sub(1);
            call.resolve(Json{{"sent", count}, {"cpu", cpu}, {"wall", wall}});
        });
        return true;
    }
    if (name == "demo_streams") {
        call.resolve(Json(streams_running.load()));
        return true;
    }
    if (name == "demo_emit") {
        // Native events, as the program sends them: `count` events {n: i} in quick succession,
        // to one window (`target`) or to all, from the command itself ("main") or a worker.
        // With `delay_ms` a worker sends them that much later and only then answers.
        std::string target = call.json().value("target", "");
        std::string event = call.json().value("event", "");
        int count = call.json().value("count", 1);
        bool worker = call.json().value("from", "main") == "worker";
        int delay_ms = call.json().value("delay_ms", 0);
        auto app = call.app();
        auto send = [app, target, event, count] {
            for (int i = 0; i < count; ++i) {
                Json payload{{"n", i}};
                if (target.empty()) shell::emit(app, event, payload);
                else shell::emit_to(app, target, event, payload);
            }
        };
        if (delay_ms > 0) {
            std::thread([call, send, delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                send();
                call.resolve(nullptr);
            }).detach();
        } else if (worker) {
            call.resolve(nullptr);
            std::thread(send).detach();
        } else {
            send();
            call.resolve(nullptr);
        }
        return true;
    }
    if (name == "demo_foreign_bytes") {
        // Text that is not UTF-8 (as device names and paths can be) in an answer, a failure,
        // a channel message and an event.
        const std::string name = "Mic \xff\xfe";
        if (call.json().value("fail", false)) {
            call.reject("no device " + name);
            return true;
        }
        if (auto id = shell::parse_channel_ref(call.json().value("onMessage", ""))) {
            Json message = Json::object();
            message["name"] = name;
            call.channel(*id).send(message);
        }
        Json payload = Json::object();
        payload["name"] = name;
        shell::emit_to(call.app(), call.window_label(), "foreign", payload);
        Json answer = Json::object();
        answer["mic_name"] = name;
        answer["mics"] = {name, "Built-in"};
        call.resolve(answer);
        return true;
    }
    if (name == "demo_throw") {
        // A handler that fails by throwing, as no command should; the page still gets an answer.
        if (call.json().value("kind", "") == "std") throw std::runtime_error("demo handler failed");
        throw 42;
    }
    if (name == "demo_navigate") {
        // The program sends a window to another page, as it does for links and reloads.
        auto window = call.app().window(call.json().value("label", ""));
        if (window) window->navigate(call.json().value("url", ""));
        call.resolve(window != nullptr);
        return true;
    }
    if (demo_host::answer_done(call)) return true;
    // The program's services are not part of this demo: hooks that do nothing.
    static const quelto::Dispatcher dispatcher(std::make_shared<quelto::DesktopCalls>(),
                                               std::make_shared<quelto::Autostart>(),
                                               std::make_shared<detect::DetectState>(),
                                               std::make_shared<quelto::RecorderFlags>(),
                                               commands_test::cards_without_windows(),
                                               std::make_shared<qrec::RecordingSlot>());
    return dispatcher.dispatch(std::move(call));
}

} // namespace

int main(int argc, char** argv) {
    qlog::add_sink([](const qlog::Record& r) {
        if (r.level > qlog::Level::warn) return;
        std::string line = "LOG " + r.message;
        for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
        say(line);
    });
    auto demo = demo_host::make_demo(argc, argv);
    const std::string host(resources::service_host());
    for (const char* cmd : {"demo_echo", "demo_worker", "demo_frames", "demo_streams", "demo_emit",
                            "demo_foreign_bytes", "demo_throw", "demo_navigate", "demo_done"}) {
        for (const char* label : {"main", "recorder", "stage-x"}) {
            demo.grants.allow(cmd, {label, shell::GrantEntry::Origin::remote, "https://" + host + "/*"});
            demo.grants.allow(cmd, {label, shell::GrantEntry::Origin::remote, "https://*." + host + "/*"});
        }
    }
    demo.options.setup = [&](shell::AppHandle app) {
        shell::install_page_bridge(app, demo.grants, demo_commands, demo.context.check_app_commands);
        // Two native listeners of one event: the first fails, the second must still hear it.
        shell::listen(app, "demo-boom", [](const std::string&, const Json&) { throw std::runtime_error("listener failed"); });
        shell::listen(app, "demo-boom", [](const std::string& event, const Json& payload) {
            say("HEARD " + event + " " + payload.dump());
        });
        int x = 0;
        auto tune = [&x](shell::WindowBuilder& b) {
            b.position = shell::Position{x, 0};
            x += 520;
            const std::string url = b.page.target;
            if (url.rfind("builtin:", 0) == 0) b.page = shell::PageSource::builtin(url.substr(8));
        };
        // The bare WebKit round trip, for the benchmark's floor.
        auto bare = [](shell::Window& window) {
            auto* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(window.web_view()));
            webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
            g_signal_connect(content, "script-message-with-reply-received::bare",
                             G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer) -> gboolean {
                                 webkit_script_message_reply_return_value(r, v);
                                 return TRUE;
                             }),
                             nullptr);
        };
        demo_host::open_windows(app, demo, "ipc", tune, bare);
    };
    shell::Application application(std::move(demo.options));
    int code = application.run();
    say("EXIT code=" + std::to_string(code));
    return code;
}
