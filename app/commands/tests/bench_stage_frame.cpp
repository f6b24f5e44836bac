// Main-thread cost of one "stage-frame" (a 1,600 x 900 JPEG in Base64) delivered to a page
// that listens, beside the floor: the same Base64 text pushed with a bare
// webkit_web_view_evaluate_javascript. Frames are sent from a worker every 200 ms, as the
// feed sends them; the main thread's CPU time is read from its thread clock. Needs a display.
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "resources/app_context.h"
#include "shell/application.h"
#include "shell/ipc.h"
#include "stage_feed/frame.h"

namespace {

using namespace std::chrono_literals;

// The window title is the page's progress report, which wait_title polls. It turns to "ready" only
// once listen has resolved, so no frame is sent before the listener is in place. After that it
// carries the running count of whichever kind arrived last.
const char* page = R"(<!doctype html><title>bench</title><script>
let frames = 0, bare = 0, bytes = 0;
window.__bare = function (text) { bare++; bytes += text.length; document.title = "bare " + bare; };
window.__QUELTO_IPC__.listen("stage-frame", function (e) {
  frames++; bytes += e.payload.jpeg.length; document.title = "frames " + frames;
}).then(function () { document.title = "ready"; });
</script>)";

// Set in main before the worker thread exists; the worker then only reads it.
clockid_t main_clock;

double main_cpu_ms() {
    timespec ts{};
    clock_gettime(main_clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The window is looked up on the main thread through ask. A missing window, a page without a title
// and no answer within two seconds all give an empty string.
std::string title_of(shell::AppHandle app) {
    auto answer = app.ask(
        [app] {
            auto w = app.window("main");
            const char* t = w ? webkit_web_view_get_title(WEBKIT_WEB_VIEW(w->web_view())) : nullptr;
            return std::string(t ? t : "");
        },
        2000ms);
    return answer ? *answer : "";
}

// Polls up to 3,000 times with 10 ms between tries, so it gives up after 30 seconds at the
// earliest. The match is exact, so "frames 49" does not pass for "frames 50".
bool wait_title(shell::AppHandle app, const std::string& want) {
    for (int i = 0; i < 3000; ++i) {
        if (title_of(app) == want) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A photo-like 1,600 x 900 frame, as the feed would send it.
std::string frame_base64() {
    stage_feed::Frame f{1600, 900, std::vector<std::uint8_t>(std::size_t(1600) * 900 * 4)};
    for (std::uint32_t y = 0; y < 900; ++y)
        for (std::uint32_t x = 0; x < 1600; ++x) {
            // Four bytes per pixel, row after row: x = 2, y = 1 starts at byte (1600 + 2) * 4 =
            // 6408.
            std::uint8_t* p = &f.rgba[(std::size_t(y) * 1600 + x) * 4];
            // The waves keep each channel within a byte: this one runs from 27 to 227, the next
            // from 37 to 217, and the third from 100 to 163.
            p[0] = std::uint8_t(127 + 100 * std::sin(x / 90.0) * std::cos(y / 70.0));
            p[1] = std::uint8_t(127 + 90 * std::sin(y / 50.0 + x / 300.0));
            p[2] = std::uint8_t((x * 7 + y * 13) % 256 / 4 + 100);
            p[3] = 255;
        }
    return stage_feed::base64(stage_feed::encode_stage_jpeg(f)->jpeg);
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Has to be called on the main thread, since pthread_self names the caller; the worker later
    // reads this clock from outside.
    pthread_getcpuclockid(pthread_self(), &main_clock);
    auto context = resources::build_app_context_on_context_thread();
    shell::AppOptions options;
    options.app_id = "app.quelto.bench-stage-frame";
    options.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path == "/bench.html") return shell::Asset{page, "text/html"};
        return std::nullopt;
    };
    const int count = 50;
    const std::string text = frame_base64();
    options.setup = [&](shell::AppHandle app) {
        // The page only listens and sends no commands of its own, so the handler accepts none.
        shell::install_page_bridge(app, context.authority.grants, [](shell::Call) { return false; }, false);
        shell::WindowBuilder b;
        b.label = "main";
        b.title = "bench";
        b.size = {800, 600};
        b.page = shell::PageSource::builtin("bench.html");
        app.create_window(std::move(b));
        // The measuring needs its own thread because application.run() occupies the main one. The
        // text is captured by reference and belongs to main, which stays in that call meanwhile.
        std::thread([app, &text, count] {
            if (!wait_title(app, "ready")) {
                std::printf("the page did not get ready\n");
                app.exit(2);
                return;
            }
            // Sends count times, waits for the title that proves the last one arrived, and returns
            // the main thread's CPU milliseconds per send.
            auto run = [&](const char* name, auto send, const std::string& done) {
                double cpu0 = main_cpu_ms();
                auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < count; ++i) {
                    send(i);
                    // Deadlines are counted from t0, so a slow send does not push back the later
                    // ones; 50 sends take about 10 seconds.
                    std::this_thread::sleep_until(t0 + (i + 1) * 200ms);
                }
                // The wait lies inside the measured span, so work still queued after the last send
                // is counted too.
                bool all = wait_title(app, done);
                double cpu = main_cpu_ms() - cpu0;
                double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                std::printf("%-28s %s  main thread %.2f ms CPU per frame (%.0f ms over %.0f ms wall)\n", name,
                            all ? "all arrived" : "MISSING", cpu / count, cpu, wall);
                return cpu / count;
            };
            // Has to run first: it waits for "ready", a title that the first delivered frame
            // replaces.
            auto idle = run("idle (nothing sent)", [](int) {}, "ready");
            shell::Json payload = shell::Json::object();
            payload["id"] = 12345;
            payload["jpeg"] = text;
            payload["width"] = 1600;
            payload["height"] = 900;
            auto event = run("stage-frame through the bridge",
                             [&](int) { shell::emit_to(app, "main", "stage-frame", payload); },
                             "frames " + std::to_string(count));
            const std::string script = "window.__bare(\"" + text + "\")";
            // The script is built beforehand and copied into the posted lambda on the worker,
            // which keeps that copy out of the main thread's CPU time.
            auto floor = run("bare evaluate_javascript", [&](int) {
                app.post([app, script] {
                    auto w = app.window("main");
                    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->web_view()), script.c_str(), -1, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
                });
            }, "bare " + std::to_string(count));
            // Subtracting the idle run removes what the main thread spends anyway: 6.0 ms per
            // frame with 0.5 ms idle prints 5.50.
            std::printf("Base64 %zu characters; per frame above idle: bridge %.2f ms, floor %.2f ms\n", text.size(),
                        event - idle, floor - idle);
            app.exit(0);
        }).detach();
    };
    shell::Application application(std::move(options));
    return application.run();
}
