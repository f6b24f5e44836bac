// Meeting detection wired to the rest of the program: the accessibility inspection, the
// program's cards, new notes and the permission probe behind MeetingServices.
#pragma once

#include <memory>

#include "atspi/meeting_inspection.h"
#include "stage/stages.h"
#include "detection/meeting_services.h"
#include "page/actions.h"
#include "shell/application.h"

namespace quelto {

struct AppState;

MeetingServices meeting_services(const PageActions& page, const std::shared_ptr<AppState>& state,
                                 std::shared_ptr<atspi::InspectionWorker> inspections, std::shared_ptr<qstage::Stages> stages);

// The start step's start of meeting detection; released, the result stops it.
std::shared_ptr<void> start_detection(const shell::AppHandle& app, std::shared_ptr<const MeetingServices> services,
                                      std::shared_ptr<atspi::InspectionWorker> inspections);

} // namespace quelto
