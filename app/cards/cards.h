// Raising, withdrawing and answering the program's cards. The assembly makes one Cards with
// the card component and the stage registry, and hands it to whoever raises or answers a card.
// Any thread may raise or withdraw a card; answers arrive on the GTK main thread through the
// card callbacks. The pending prompt lives here; window work is posted while its lock is held,
// so the card windows see dismissals and shows in the order the pending prompt changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agenda/ticker.h"
#include "cards/card_prompt.h"
#include "notification/component.h"
#include "runtime/guarded.h"
#include "stage/stages.h"

namespace quelto {

// What answers do, filled by the assembly from the subsystems that own each action. An
// empty hook does nothing.
struct CardActions {
    std::function<void(const std::optional<std::string>& title)> start_recording_note;
    std::function<void(std::string_view link, const std::optional<std::string>& title)> invite_bot;
    std::function<void(std::string_view app_id)> snooze_meeting_app;
    std::function<void(std::string_view event_id)> open_meeting_link; // and remember it as joined
    std::function<void(std::string_view url)> navigate_main;
    std::function<void()> send_end;
    std::function<void()> hold_end_check;
    std::function<void()> install_update_now;
    std::function<void(std::string_view version)> defer_update;
    // Milliseconds since the call's audio was last heard; 0 without a recording.
    std::function<std::uint64_t()> quiet_ms;
};

class Cards {
public:
    Cards(std::shared_ptr<qcard::CardComponent> component, std::shared_ptr<qstage::Stages> stages);
    Cards(const Cards&) = delete;
    Cards& operator=(const Cards&) = delete;

    // False when a stage window is open: then nothing is shown and the pending prompt stays.
    bool show_card(CardPrompt prompt);
    bool show_start_card(std::string language, std::string app_id, std::string app_name,
                         std::optional<std::string> title, std::optional<std::string> bot_link, bool ask_access);
    // The meeting-end check's card with its countdown.
    void show_end_card(std::string language, std::uint32_t countdown_secs);
    void show_update_card(std::string language, std::string version);
    void show_update_info_card(std::string language, std::string status, std::string version);
    // The agenda ticker's card for a meeting about to begin; false when refused.
    bool show_soon_card(std::string language, const qagenda::SoonCard& card);
    void clear_card_prompt();

    // The pending prompt, if any.
    std::shared_ptr<CardPrompt> pending() const { return m_open_card.copy(); }
    // The number for a new prompt: one past the last one given.
    std::uint64_t next_number() { return m_card_seq.fetch_add(1) + 1; }
    std::uint64_t last_number() const { return m_card_seq.load(); }

    // The answer to the pending prompt `number`; an answer to any other prompt is ignored.
    void handle_card_answer(const CardActions& actions, std::uint64_t number, qcard::CardAnswer answer);
    // Installs the card callbacks, answer codes 0 to 4 in order: each takes back the card's
    // stored context (the program keeps none) and hands the id and its code to `answer`.
    void install_card_callbacks(std::function<void(const std::string& id, qcard::CardAnswer)> answer);

private:
    CardPrompt new_prompt(std::string kind, std::string language);

    std::shared_ptr<qcard::CardComponent> m_component;
    std::shared_ptr<qstage::Stages> m_stages;
    mutable qrt::Guarded<std::shared_ptr<CardPrompt>> m_open_card;
    std::atomic<std::uint64_t> m_card_seq{0};
};

// From a card callback: ids that are not the program's are ignored.
void dispatch_card_answer(std::string_view id, qcard::CardAnswer answer,
                          const std::function<void(std::uint64_t number, qcard::CardAnswer)>& handle);

} // namespace quelto
