// Meeting detection wired to the rest of the program: the accessibility inspection, the
// program's cards, new notes and the permission probe behind MeetingServices.
#pragma once

#include <memory>

#include "agenda/agenda.h"
#include "atspi/meeting_inspection.h"
#include "cards/cards.h"
#include "detect/detect_state.h"
#include "detection/detection.h"
#include "page/actions.h"
#include "shell/application.h"

namespace quelto {

// What the meeting detection is started with: its environment, and the inspection worker
// it cancels at quit.
struct Detection {
    DetectionEnv env;
    std::shared_ptr<atspi::InspectionWorker> inspections;
};

// The detection on the program's state records and recording status, with its services on
// the inspection worker, the cards and the page.
Detection make_detection(const PageActions& page, std::shared_ptr<AppState> state,
                         std::shared_ptr<detect::DetectState> detect, std::shared_ptr<qagenda::AgendaState> agenda,
                         std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<Cards> cards);

// The start step's start of meeting detection; released, the result stops it.
std::shared_ptr<void> start_detection(const Detection& detection);

} // namespace quelto
