/*
 * Fills a table of callbacks through which meeting detection asks for inspections, shows cards,
 * starts notes and reads the accessibility flag, then ties the running detection to one handle.
 * make_detection builds the table and packs it with the state and the recording check;
 * start_detection takes that result and starts it on the real microphone source. The worker that
 * the callbacks ask is also the one the handle cancels, so both functions must see the same one.
 */
#include "assembly/detection_wiring.h"

#include "atspi/meeting_inspection.h"
#include "cards/cards.h"
#include "core/app_state.h"
#include "core/ui_text.h"
#include "desktop/accessibility_flag.h"
#include "detection/detection.h"
#include "page/actions.h"

namespace quelto {

namespace {

// The hooks capture shared pointers by value, so the worker, state and cards live at least as long
// as the table does.
MeetingServices meeting_services(const PageActions& page, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<Cards> cards) {
    MeetingServices services;
    services.inspect_meetings_hook = [inspections] { return inspections->request(); };
    services.show_start_card_hook = [state, cards](const std::string& id, const std::string& name,
                                                   std::optional<std::string> title, std::optional<std::string> link,
                                                   bool ask_access) {
        // The language is read from the state for each start card, while the end card below gets
        // its language from the caller.
        cards->show_start_card(ui_language(*state), id, name, std::move(title), std::move(link), ask_access);
    };
    services.show_end_card_hook = [cards](std::string language, std::uint32_t countdown) {
        cards->show_end_card(std::move(language), countdown);
    };
    services.start_recording_note_hook = [page](const std::optional<std::string>& title) {
        page.start_recording_note(title);
    };
    services.accessibility_granted_hook = [] {
        // Read anew on each call, so a changed flag counts at once; any value other than on is
        // treated as not granted.
        return desktop::read_accessibility_flag() == desktop::AccessibilityFlag::on;
    };
    return services;
}

} // namespace

Detection make_detection(const PageActions& page, std::shared_ptr<AppState> state,
                         std::shared_ptr<detect::DetectState> detect, std::shared_ptr<qagenda::AgendaState> agenda,
                         std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<Cards> cards) {
    // state and inspections are copied here because they are moved into the result below.
    auto services = std::make_shared<const MeetingServices>(meeting_services(page, state, inspections, std::move(cards)));
    auto recording = [slot = page.recording()] { return qrec::is_recording(*slot); };
    return {DetectionEnv(std::move(state), std::move(detect), std::move(agenda), recording, std::move(services)),
            std::move(inspections)};
}

std::shared_ptr<void> start_detection(const Detection& parts) {
    const qrt::CancelToken stop = parts.env.stop;
    auto detection = start_meeting_detection(parts.env, real_mic_source());
    // Released at quit: decisions end without an outcome, and one that waits for an inspection
    // gives up at once rather than holding the exit until the inspection's deadline.
    return std::shared_ptr<void>(detection.get(), [detection, stop, inspections = parts.inspections](void*) mutable {
        // Both cancels come before the reset, so that a decision still waiting is already told to
        // give up when this reference to the detection is dropped.
        stop.cancel();
        inspections->cancel();
        detection.reset();
    });
}

} // namespace quelto
