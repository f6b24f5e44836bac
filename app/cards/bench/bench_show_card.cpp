// Time from show_card to the card window mapped by the X server: the first card of the
// process, then warm cards, each withdrawn before the next. Run under a display (the test
// rig's Xvfb and openbox).
#include <gtk/gtk.h>

#include <cstdio>

#include "cards/cards.h"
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
    quelto::Cards cards(std::make_shared<qcard::CardComponent>(qcard::gtk_card_windows()),
                        std::make_shared<qstage::Stages>());
    qcard::bench::print_time_to_map(
        "show_card to mapped",
        [&](int) {
            quelto::CardPrompt p;
            p.kind = "soon";
            p.language = "en";
            p.app_name = "Zoom";
            p.detail = "Standup";
            p.prep = quelto::CardPrep{"Read the brief", "/prep/1"};
            p.id = cards.next_number();
            cards.show_card(p);
        },
        [&] { cards.clear_card_prompt(); });
    g_main_context_release(g_main_context_default());
    return 0;
}
