// Time from show_card to the card window mapped by the X server: the first card of the
// process, then warm cards, each withdrawn before the next. Run under a display (the test
// rig's Xvfb and openbox).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "cards/cards.h"
#include "notification/gtk/card_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_mapped_at;
bool g_mapped = false;

gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    if (GTK_IS_WINDOW(g_value_get_object(&values[0]))) {
        g_mapped_at = Clock::now();
        g_mapped = true;
    }
    return TRUE;
}

double show_one(quelto::AppState& state, quelto::Stages& stages) {
    quelto::CardPrompt p;
    p.kind = "soon";
    p.language = "en";
    p.app_name = "Zoom";
    p.detail = "Standup";
    p.prep = quelto::CardPrep{"Read the brief", "/prep/1"};
    p.id = state.card_seq.fetch_add(1) + 1;
    g_mapped = false;
    auto t0 = Clock::now();
    quelto::show_card(state, &stages, p);
    while (!g_mapped) g_main_context_iteration(nullptr, TRUE);
    return std::chrono::duration<double, std::milli>(g_mapped_at - t0).count();
}

void withdraw(quelto::AppState& state) {
    quelto::clear_card_prompt(state);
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
    quelto::AppState state;
    quelto::Stages stages;
    double first = show_one(state, stages);
    withdraw(state);
    std::vector<double> warm;
    for (int i = 0; i < 50; ++i) {
        warm.push_back(show_one(state, stages));
        withdraw(state);
    }
    std::sort(warm.begin(), warm.end());
    auto pct = [&](double q) { return warm[static_cast<std::size_t>(q * double(warm.size() - 1) + 0.5)]; };
    std::printf("show_card to mapped, first card: %.1f ms\nwarm (50): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", first,
                pct(0.5), pct(0.95), warm.back());
    g_main_context_release(g_main_context_default());
    return 0;
}
