/*
 * Raises cards and turns their answers into hook calls, with at most one prompt pending at a time.
 * Showing a card stores its prompt and posts the window work under one lock. An answer returns as
 * a card id, from which dispatch_card_answer reads the number, and handle_card_answer acts only if
 * that number is still the pending one. Acting takes the prompt out, so a second answer to the
 * same card finds nothing.
 */
#include "cards/cards.h"

#include "notification/callbacks.h"

namespace quelto {

Cards::Cards(std::shared_ptr<qcard::CardComponent> component, std::shared_ptr<qstage::Stages> stages)
    : m_component(std::move(component)), m_stages(std::move(stages)) {}

bool Cards::show_card(CardPrompt prompt) {
    // Checked before anything changes, so a refusal leaves the pending prompt and its card alone.
    // The stage lock is released at the end of this statement and is not held together with the
    // prompt's lock.
    if (!m_stages->windows.lock()->empty()) return false;
    // Has to come before the prompt is moved into the pending slot below.
    auto card = build_card(prompt);
    auto pending = m_open_card.lock();
    bool replaced = *pending != nullptr;
    *pending = std::make_shared<CardPrompt>(std::move(prompt));
    // Posted under the lock: the windows see the changes of the pending prompt in order.
    if (replaced) m_component->dismiss_all_cards();
    // Posted after the dismissal, which covers all cards and would otherwise take the new one down
    // as well.
    m_component->show_notification(card);
    return true;
}

// The number is used up even if the card is then refused, so shown cards may skip numbers.
CardPrompt Cards::new_prompt(std::string kind, std::string language) {
    CardPrompt p;
    p.kind = std::move(kind);
    p.language = std::move(language);
    p.id = next_number();
    return p;
}

bool Cards::show_start_card(std::string language, std::string app_id, std::string app_name,
                            std::optional<std::string> title, std::optional<std::string> bot_link, bool ask_access) {
    auto p = new_prompt("start", std::move(language));
    p.app_id = std::move(app_id);
    p.app_name = std::move(app_name);
    p.detail = std::move(title);
    p.bot_link = std::move(bot_link);
    p.ask_access = ask_access;
    return show_card(std::move(p));
}

void Cards::show_end_card(std::string language, std::uint32_t countdown_secs) {
    auto p = new_prompt("end", std::move(language));
    p.amount = countdown_secs;
    show_card(std::move(p));
}

void Cards::show_update_card(std::string language, std::string version) {
    {
        // The inner block releases the lock before show_card takes it again. With a "soon" card
        // pending the call ends here; a pending "update" card is replaced by the newer one.
        auto pending = m_open_card.lock();
        // An update card never replaces a meeting card.
        if (*pending && (*pending)->kind != "update" && (*pending)->kind != "update_info") return;
    }
    auto p = new_prompt("update", std::move(language));
    p.detail = std::move(version);
    show_card(std::move(p));
}

void Cards::show_update_info_card(std::string language, std::string status, std::string version) {
    auto p = new_prompt("update_info", std::move(language));
    // The status travels in app_name, where build_card looks for "failed".
    p.app_name = std::move(status);
    p.detail = std::move(version);
    show_card(std::move(p));
}

bool Cards::show_soon_card(std::string language, const qagenda::SoonCard& card) {
    auto p = new_prompt("soon", std::move(language));
    // May be empty, in which case build_card picks the body without an app name. The event id is
    // kept for the join answer, which does nothing without it.
    p.app_name = card.platform_label;
    p.detail = card.name;
    p.event_id = card.event_id;
    if (card.prep) p.prep = CardPrep{card.prep->text, card.prep->url};
    p.amount = card.minutes;
    return show_card(std::move(p));
}

void Cards::clear_card_prompt() {
    // Declared before the lock so that it is destroyed after it: the old prompt is freed once the
    // lock is released.
    std::shared_ptr<CardPrompt> old;
    auto pending = m_open_card.lock();
    old = std::exchange(*pending, nullptr);
    if (old) m_component->dismiss_all_cards();
}

void Cards::handle_card_answer(const CardActions& a, std::uint64_t number, qcard::CardAnswer answer) {
    std::shared_ptr<CardPrompt> prompt;
    {
        auto pending = m_open_card.lock();
        // If prompt 3 was replaced by 4, a late answer to 3 stops here and 4 stays pending.
        if (!*pending || (*pending)->id != number) return;
        // Taken out under the lock, while the hooks run after its release, so a hook may itself
        // raise or withdraw a card.
        prompt = std::exchange(*pending, nullptr);
    }
    const CardPrompt& p = *prompt;
    auto call = [](const auto& hook, auto&&... args) {
        if (hook) hook(std::forward<decltype(args)>(args)...);
    };
    switch (card_action(p, answer)) {
    case CardAction::start_note: call(a.start_recording_note, p.detail); break;
    case CardAction::dismiss: call(a.snooze_meeting_app, p.app_id); break;
    case CardAction::bot:
        // A start card with neither a bot link nor an access request also maps to this action, so
        // the link is checked again. The application is snoozed before the bot is invited.
        if (p.bot_link) {
            call(a.snooze_meeting_app, p.app_id);
            call(a.invite_bot, *p.bot_link, p.detail);
        }
        break;
    case CardAction::join:
        if (p.event_id) call(a.open_meeting_link, *p.event_id);
        break;
    case CardAction::prepare:
        if (p.prep) call(a.navigate_main, p.prep->url);
        break;
    case CardAction::end: call(a.send_end); break;
    case CardAction::end_if_quiet:
        // A missing hook counts as 0 ms of quiet. With an amount of 10, 9999 ms does not end the
        // call and 10000 ms does.
        if (quiet_long_enough(a.quiet_ms ? a.quiet_ms() : 0, p.amount)) call(a.send_end);
        break;
    case CardAction::keep: call(a.hold_end_check); break;
    case CardAction::install_now: call(a.install_update_now); break;
    case CardAction::defer:
        if (p.detail) call(a.defer_update, *p.detail);
        break;
    case CardAction::none: break;
    }
}

void Cards::install_card_callbacks(std::function<void(const std::string& id, qcard::CardAnswer)> answer) {
    // Makes one callback per answer code. Each holds a share of the component, which therefore
    // lives as long as the callbacks do, whatever happens to this object.
    auto slot = [answer, component = m_component](qcard::CardAnswer code) {
        return [answer, component, code](const std::string& id) {
            component->take_notification_context(id);
            answer(id, code);
        };
    };
    qcard::set_on_action(slot(qcard::answer_action));
    qcard::set_on_pressed(slot(qcard::answer_pressed));
    qcard::set_on_closed(slot(qcard::answer_closed));
    qcard::set_on_timed_out(slot(qcard::answer_timed_out));
    qcard::set_on_footer(slot(qcard::answer_footer));
}

void dispatch_card_answer(std::string_view id, qcard::CardAnswer answer,
                          const std::function<void(std::uint64_t, qcard::CardAnswer)>& handle) {
    // "quelto-card-7" calls `handle` with 7; an id with another prefix or a malformed number is
    // dropped silently.
    if (auto number = parse_card_id(id)) handle(*number, answer);
}

} // namespace quelto
