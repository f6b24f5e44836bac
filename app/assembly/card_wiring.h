// The program's cards wired to the rest of the program: what each answer does (page actions,
// the meeting-end check's snoozes and hold, the recording's quiet time), how an answer reaches
// the main thread, and the card windows with the program's own icon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cards/cards.h"
#include "detect/detect_state.h"
#include "page/actions.h"
#include "shell/application.h"

namespace quelto {

// The actions of card answers; the meeting applications' snoozes and the end check's hold go
// to `detect`. Joining a meeting and installing or deferring an update stay empty until the
// agenda and the updater exist.
CardActions card_actions(const PageActions& page, std::shared_ptr<detect::DetectState> detect);

// What the card callbacks hand their id and answer code to: an id of the program's cards is
// acted on through `actions` on the main thread (at once when called there, as the callbacks
// are), any other id is dropped.
std::function<void(const std::string& id, qcard::CardAnswer)> card_answer_handler(std::shared_ptr<Cards> cards,
                                                                                 CardActions actions);

// The card component on the GTK card windows. Any thread.
std::shared_ptr<qcard::CardComponent> make_card_component();

// Adds the program's icon (square RGBA) to the icon theme so cards without an icon of their
// own show it. Main thread, once, before the first card.
void add_card_icon(const std::uint8_t* icon_rgba, int icon_size);

} // namespace quelto
