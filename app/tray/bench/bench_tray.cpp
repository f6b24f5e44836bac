// Main-thread cost of the tray: one refresh (visibility, menu, picture, title set on the
// indicator) and one title update, idle and recording, while a tray host keeps reading the
// item over the bus. The indicator runs on a session bus of the benchmark's own; GTK runs on a
// thread of its own as the program's main thread. Prints p50 and p99 over 200 runs each.
#include "core/app_state.h"
#include "testing/fake_watcher.h"
#include "testing/rig.h"
#include "tray/tray.h"
#include "tray_icon/gtk/indicator.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
auto on_gtk(F fn) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    qrt::post([task] { (*task)(); });
    return result.get();
}

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (n=%zu)\n", what, at(0.50), at(0.99), us.size());
}

} // namespace

int main() {
    if (auto missing = testkit::missing_display()) {
        std::printf("skipped: %s\n", missing->c_str());
        return 0;
    }
    testkit::TempDir dir;
    testkit::SessionBus bus(dir / "run/bus");
    if (!bus.up()) return 1;
    testkit::ScopedEnv env(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                               {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                               {"NO_AT_BRIDGE", "1"}});
    std::promise<void> ready;
    GMainLoop* loop = nullptr;
    std::thread gtk([&] {
        gtk_init(nullptr, nullptr);
        qrt::mark_main_thread();
        loop = g_main_loop_new(nullptr, FALSE);
        ready.set_value();
        g_main_loop_run(loop);
    });
    ready.get_future().wait();

    testkit::FakeStatusNotifierWatcher watcher(bus.address());
    auto state = std::make_shared<quelto::AppState>();
    state->settings_state.lock()->lang = "en";
    quelto::TraySources sources;
    sources.state = state;
    auto recording = std::make_shared<qrec::RecordingSlot>();
    sources.recording = recording;
    sources.ready_note = [] { return std::optional<quelto::ReadyNoteRow>(); };
    sources.take_ready_note = sources.ready_note;
    auto tray = quelto::Tray::make({}, sources, {}, tray_icon::create_indicator);
    auto failure = on_gtk([&] { return tray->create(); });
    if (failure) {
        std::printf("tray: %s\n", failure->c_str());
        return 1;
    }
    auto item = watcher.wait_for_item(30s);
    if (!item) return 1;

    // The host reads the whole item over and over while the refreshes run.
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::thread host([&] {
        testkit::SniReader reader(bus.address());
        while (reading) {
            reader.menu(*item);
            reader.property(*item, "XAyatanaLabel");
            reader.picture(*item);
            ++reads;
        }
    });

    constexpr int runs = 200;
    auto time_apply = [&](const char* what, const std::function<quelto::TrayView(int)>& make_view) {
        std::vector<double> us;
        for (int i = 0; i < runs; ++i) {
            auto view = make_view(i);
            us.push_back(on_gtk([&] {
                auto t = Clock::now();
                tray->apply(view);
                return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            }));
        }
        report(what, us);
    };
    auto time_title = [&](const char* what) {
        std::vector<double> us;
        for (int i = 0; i < runs; ++i) {
            auto title = quelto::elapsed_text(i + 1);
            us.push_back(on_gtk([&] {
                auto t = Clock::now();
                tray->apply_title(title);
                return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            }));
        }
        report(what, us);
    };

    time_apply("refresh_tray, idle (nothing changed)", [&](int) { return tray->view(); });
    time_title("title update, idle");
    {
        auto start = recording->turns.join(true);
        auto base = Clock::now();
        // Each refresh a second later: the status line changes in place.
        time_apply("refresh_tray, recording (status line moves)", [&](int i) {
            recording->since.set(base - std::chrono::seconds(i));
            return tray->view();
        });
        time_title("title update, recording");
    }
    // Idle and recording in turn: the whole menu is rebuilt each time.
    std::optional<qrec::RecordingTurns::Place> start;
    time_apply("refresh_tray, idle <-> recording (rebuilt)", [&](int i) {
        if (i % 2) start.emplace(recording->turns.join(true));
        else start.reset();
        return tray->view();
    });
    start.reset();

    reading = false;
    host.join();
    std::printf("host reads of the whole item meanwhile: %d\n", reads.load());
    on_gtk([&] { tray->stop(); return 0; });
    qrt::post([loop] { g_main_loop_quit(loop); });
    gtk.join();
    return 0;
}
