/*
 * Turns card answers into program actions. The card callback gives an id and an answer code;
 * dispatch_card_answer picks out the program's own number, and Cards::handle_card_answer then runs
 * on the main thread with the shared actions. The actions capture the page and shared state by
 * value, so they stay usable after card_actions returns.
 */
#include "assembly/card_wiring.h"

#include "core/app_state.h"
#include "detect/detect_state.h"
#include "notification/gtk/card_icons.h"
#include "notification/gtk/card_windows.h"
#include "page/actions.h"
#include "quelto_audio/recording.h"
#include "shell/main_thread.h"

namespace quelto {

CardActions card_actions(const PageActions& page, std::shared_ptr<detect::DetectState> detect) {
    const auto& app = page.app();
    CardActions a;
    a.start_recording_note = [page](const std::optional<std::string>& title) { page.start_recording_note(title); };
    a.invite_bot = [page](std::string_view link, const std::optional<std::string>& title) {
        page.invite_bot(link, title);
    };
    a.snooze_meeting_app = [detect](std::string_view app_id) { detect->snooze_meeting_app(app_id); };
    a.navigate_main = [app](std::string_view url) { navigate_main(app, url); };
    a.send_end = [page] { page.send(action_end); };
    a.hold_end_check = [detect] { detect->hold_end_check(); };
    a.quiet_ms = [page]() -> std::uint64_t {
        // The slot stays locked while the time is read, so the recording cannot be taken away in
        // between; with none held the result is 0.
        auto slot = page.recording()->recording.lock();
        return *slot ? quelto_audio::recording_elapsed_ms(**slot) : 0;
    };
    return a;
}

std::function<void(const std::string&, qcard::CardAnswer)> card_answer_handler(std::shared_ptr<Cards> cards,
                                                                                 CardActions actions) {
    auto shared = std::make_shared<const CardActions>(std::move(actions));
    return [cards, shared](const std::string& id, qcard::CardAnswer answer) {
        dispatch_card_answer(id, answer, [&](std::uint64_t number, qcard::CardAnswer code) {
            // Everything is captured by value because a posted call may run after this function
            // has returned.
            auto handle = [cards, shared, number, code] { cards->handle_card_answer(*shared, number, code); };
            if (qrt::is_main_thread()) handle();
            else qrt::post(std::move(handle));
        });
    };
}

std::shared_ptr<qcard::CardComponent> make_card_component() {
    return std::make_shared<qcard::CardComponent>(qcard::gtk_card_windows());
}

void add_card_icon(const std::uint8_t* icon_rgba, int icon_size) {
    // A null icon is skipped, leaving the theme unchanged.
    if (icon_rgba) qcard::add_program_icon(icon_rgba, icon_size);
}

} // namespace quelto
