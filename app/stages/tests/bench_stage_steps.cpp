// Main-thread cost of the screen watcher's two steps in the real shell: one screen probe, and
// one re-placement with two stage windows (the call plus the window requests it posts, up to a
// marker posted after them). Run on a display with two monitors (the rig's Xorg):
//   DISPLAY=$QUELTO_RIG_SCREENS_DISPLAY build/app/stages/bench_stage_steps
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "stage/stages.h"
#include "shell/application.h"
#include "stages/stage_windows.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%-34s n=%zu median %.1f us, p90 %.1f us, max %.1f us\n", what, us.size(), us[us.size() / 2],
                us[us.size() * 9 / 10], us.back());
}

struct Run {
    shell::AppHandle app;
    std::shared_ptr<qstage::Stages> stages;
    std::vector<double> replacements;
    int left = 0;

    void next() {
        if (left-- == 0) {
            report("re-placement, two stage windows", replacements);
            app.exit(0);
            return;
        }
        auto t0 = Clock::now();
        quelto::ShellDesk desk(app);
        qstage::reposition_stage_windows(desk, *stages);
        qrt::post([this, t0] {
            replacements.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            // Let the window manager settle between rounds, off the measured time.
            qrt::post_after(50ms, [this] { next(); });
        });
    }
};

} // namespace

int main() {
    Run run;
    shell::AppOptions options;
    options.setup = [&](shell::AppHandle app) {
        run.app = app;
        run.stages = std::make_shared<qstage::Stages>();
        app.manage(run.stages);
        quelto::ShellDesk desk(app);
        auto monitors = desk.monitors();
        if (!monitors || monitors->size() < 2) {
            std::fprintf(stderr, "needs two monitors\n");
            app.exit(1);
            return;
        }
        auto screens = qstage::keyed_screens(*monitors);
        for (std::size_t i = 0; i < 2; ++i) {
            auto label = qstage::stage_window_label(screens[i].key);
            desk.create_window({label, "about:blank", "Quelto LED", qstage::logical_geometry(screens[i].monitor)});
            qstage::place_on_screen(desk, label, screens[i].monitor);
            run.stages->windows.lock()->emplace(label, qstage::StageWindow{screens[i].key, "about:blank"});
        }
        qrt::post_after(1500ms, [&run] {
            std::vector<double> probes;
            quelto::ShellDesk desk(run.app);
            for (int i = 0; i < 200; ++i) {
                auto t0 = Clock::now();
                auto keys = qstage::probe_screen_keys(desk);
                probes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (keys.size() < 2) std::fprintf(stderr, "lost a monitor\n");
            }
            report("screen probe", probes);
            run.left = 50;
            run.next();
        });
    };
    shell::Application application(std::move(options));
    return application.run();
}
