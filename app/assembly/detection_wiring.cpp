#include "assembly/detection_wiring.h"

#include "atspi/meeting_inspection.h"
#include "cards/cards.h"
#include "core/app_state.h"
#include "stage/stages.h"
#include "core/ui_text.h"
#include "desktop/accessibility_flag.h"
#include "detection/detection.h"
#include "page/actions.h"

namespace quelto {

MeetingServices meeting_services(const PageActions& page, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<qstage::Stages> stages) {
    MeetingServices services;
    services.inspect_meetings_hook = [inspections] { return inspections->request(); };
    services.show_start_card_hook = [state, stages](const std::string& id, const std::string& name,
                                                    std::optional<std::string> title, std::optional<std::string> link,
                                                    bool ask_access) {
        show_start_card(*state, stages.get(), ui_language(*state), id, name, std::move(title), std::move(link),
                        ask_access);
    };
    services.show_end_card_hook = [state, stages](std::uint64_t id, std::string language, std::uint32_t countdown) {
        CardPrompt prompt;
        prompt.kind = "end";
        prompt.id = id;
        prompt.language = std::move(language);
        prompt.amount = countdown;
        show_card(*state, stages.get(), std::move(prompt));
    };
    services.start_recording_note_hook = [page](const std::optional<std::string>& title) {
        page.start_recording_note(title);
    };
    services.accessibility_granted_hook = [] {
        return desktop::read_accessibility_flag() == desktop::AccessibilityFlag::on;
    };
    return services;
}

std::shared_ptr<void> start_detection(const shell::AppHandle& app, std::shared_ptr<const MeetingServices> services,
                                      std::shared_ptr<atspi::InspectionWorker> inspections) {
    DetectionEnv env(std::move(services));
    const qrt::CancelToken stop = env.stop;
    auto detection = start_meeting_detection(app, std::move(env), real_mic_source());
    // Released at quit: decisions end without an outcome, and one that waits for an inspection
    // gives up at once rather than holding the exit until the inspection's deadline.
    return std::shared_ptr<void>(detection.get(), [detection, stop, inspections](void*) mutable {
        stop.cancel();
        inspections->cancel();
        detection.reset();
    });
}

} // namespace quelto
