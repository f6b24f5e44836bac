// Self-updating wired to the program: the update services filled from the shell, the state,
// the cards, the tray and the detection; the update card's two answers; the hand-over from a
// replaced process.
#pragma once

#include <memory>

#include "cards/cards.h"
#include "core/app_state.h"
#include "detect/detect_state.h"
#include "page/actions.h"
#include "shell/application.h"
#include "updates/updates.h"

namespace quelto {

inline constexpr std::string_view msg_waiting_for_replaced = "waiting for the replaced program to end";

// Before the single-instance name is claimed (main thread, before the shell runs): a program
// started by an update waits until the one it replaces has ended.
void await_replaced_program();

// The updates of this run, their state registered with the shell; how the program was
// installed is found here, once. Its cards go to `cards`; `refresh_tray` may be called from
// any thread; a restart quits through `page`.
std::shared_ptr<Updates> make_updates(const PageActions& page, std::shared_ptr<AppState> state,
                                      std::shared_ptr<detect::DetectState> detect, std::shared_ptr<Cards> cards,
                                      std::function<void()> refresh_tray);

// The update card's answers: install now, and defer the card's version.
void add_update_card_actions(CardActions& actions, std::shared_ptr<Updates> updates);

} // namespace quelto
