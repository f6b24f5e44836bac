// What the agenda ticker needs from other modules, filled once by the assembly before the
// ticker starts. An empty hook is a service this build does not have: the soon card then
// counts as refused, so the meeting is tried again at the next tick.
#pragma once

#include <functional>

#include "agenda/ticker.h"

namespace quelto {

struct AgendaServices {
    // Raises the soon card as the pending card; false when it was refused (nothing shown).
    std::function<bool(const qagenda::SoonCard& card)> show_soon_card_hook;

    bool show_soon_card(const qagenda::SoonCard& card) const {
        return show_soon_card_hook ? show_soon_card_hook(card) : false;
    }
};

} // namespace quelto
