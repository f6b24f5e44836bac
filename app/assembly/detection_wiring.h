// Meeting detection wired to the rest of the program: the accessibility inspection, the
// program's cards, new notes and the permission probe behind MeetingServices.
#pragma once

#include <memory>

#include "agenda/agenda.h"
#include "atspi/meeting_inspection.h"
#include "cards/cards.h"
#include "detect/detect_state.h"
#include "detection/meeting_services.h"
#include "shell/application.h"

namespace quelto {

struct AppState;

MeetingServices meeting_services(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<Cards> cards);

// What the meeting detection is started with.
struct Detection {
    std::shared_ptr<AppState> state;
    std::shared_ptr<detect::DetectState> detect;
    std::shared_ptr<qagenda::AgendaState> agenda;
    std::shared_ptr<const MeetingServices> services;
    std::shared_ptr<atspi::InspectionWorker> inspections;
};

// The start step's start of meeting detection; released, the result stops it.
std::shared_ptr<void> start_detection(const Detection& detection);

} // namespace quelto
