// The program's card prompts: what a card is about (CardPrompt), how it reads in the
// interface language (build_card), the card ids that carry the prompt's number, and which
// action an answer to a prompt calls for. Pure functions; raising and answering cards, which
// touch the application state, come with the card wiring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notification/card.h"

namespace quelto {

struct CardPrep {
    std::string text;
    std::string url;
    bool operator==(const CardPrep&) const = default;
};

struct CardPrompt {
    std::string app_id;
    std::string app_name; // for "update_info": the status word "latest" or "failed"
    std::string language;
    std::optional<std::string> detail; // meeting title, or the offered version
    std::optional<std::string> event_id;
    std::optional<std::string> bot_link;
    std::optional<CardPrep> prep;
    std::string kind; // "start", "soon", "end", "update" or "update_info"
    std::uint64_t id = 0;
    std::uint32_t amount = 0; // "soon": minutes; "end": countdown seconds
    bool ask_access = false;
};

inline constexpr std::string_view card_id_prefix = "quelto-card-";

// Every "{name}" of each pair in turn replaced by its value; a value put in by an earlier
// pair is searched by the later ones.
std::string card_text(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& pairs);

std::string card_id(std::uint64_t number);
// The prompt number of a card id: the prefix, an optional "+", decimal digits within 64 bits.
std::optional<std::uint64_t> parse_card_id(std::string_view id);

// The app placeholder of a "start" card: the part after the last full stop of a name with a
// full stop and no space (a reverse-domain id), else the whole name.
std::string start_short_name(std::string_view app_name);

// The card that shows a prompt, texts in the prompt's language.
qcard::CardNotification build_card(const CardPrompt& prompt);

enum class CardAction {
    none,
    start_note,
    dismiss,      // snooze the meeting application
    bot,          // snooze and send the bot
    join,
    prepare,
    end,
    end_if_quiet, // end only when the call has been quiet for the countdown's length
    keep,
    install_now,
    defer,
};

CardAction card_action(const CardPrompt& prompt, qcard::CardAnswer answer);

// The quiet test of an "end" card that ran out: quiet for at least `amount` seconds.
inline bool quiet_long_enough(std::uint64_t quiet_ms, std::uint32_t amount) {
    return quiet_ms >= std::uint64_t{amount} * 1000;
}

} // namespace quelto
