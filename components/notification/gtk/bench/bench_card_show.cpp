// Time from show_notification to the card window mapped by the X server: the first card of
// the process, then warm cards. Run under a display (the test rig's Xvfb and openbox).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "notification/component.h"
#include "notification/gtk/bench/map_timing.h"
#include "notification/gtk/card_windows.h"
#include "runtime/main_loop.h"

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    g_main_context_acquire(g_main_context_default());
    qrt::mark_main_thread();
    qcard::CardComponent cards(qcard::gtk_card_windows());
    qcard::bench::print_time_to_map(
        "show_notification to mapped",
        [&cards](int i) {
            qcard::CardNotification n;
            n.id = "card-" + std::to_string(i);
            n.title = "Standup starts in 1 min";
            n.message = "Join on Zoom. Notes auto-start.";
            n.action_label = "Join";
            n.footer = qcard::CardFooter{qcard::SymbolName{"sparkles"}, "Read the brief", "Prepare"};
            n.timeout = std::chrono::seconds(60);
            cards.show_notification(n);
        },
        [] { qcard::close_all_cards(); });
    g_main_context_release(g_main_context_default());
    return 0;
}
