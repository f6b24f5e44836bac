// Time from show_notification to the card window mapped by the X server: the first card of
// the process, then warm cards. Run under a display (the test rig's Xvfb and openbox).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "notification/component.h"
#include "notification/gtk/card_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_mapped_at;
bool g_mapped = false;

gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
    if (GTK_IS_WINDOW(widget)) {
        g_mapped_at = Clock::now();
        g_mapped = true;
    }
    return TRUE;
}

double show_one(const std::string& id) {
    qcard::CardNotification n;
    n.id = id;
    n.title = "Standup starts in 1 min";
    n.message = "Join on Zoom. Notes auto-start.";
    n.action_label = "Join";
    n.footer = qcard::CardFooter{qcard::SymbolName{"sparkles"}, "Read the brief", "Prepare"};
    n.timeout = std::chrono::seconds(60);
    g_mapped = false;
    auto t0 = Clock::now();
    qcard::show_notification(n);
    while (!g_mapped) g_main_context_iteration(nullptr, TRUE);
    return std::chrono::duration<double, std::milli>(g_mapped_at - t0).count();
}

void settle() {
    qcard::close_all_cards();
    auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    g_main_context_acquire(g_main_context_default());
    qcard::install_gtk_card_windows();
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map_event, nullptr, nullptr);
    double first = show_one("first");
    settle();
    std::vector<double> warm;
    for (int i = 0; i < 50; ++i) {
        warm.push_back(show_one("warm-" + std::to_string(i)));
        settle();
    }
    std::sort(warm.begin(), warm.end());
    auto pct = [&](double p) { return warm[static_cast<std::size_t>(p * (warm.size() - 1) + 0.5)]; };
    std::printf("first card: %.1f ms\nwarm (50): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", first, pct(0.5), pct(0.95),
                warm.back());
    g_main_context_release(g_main_context_default());
    return 0;
}
