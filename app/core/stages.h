// The stage registry (components/stage), under the application's names.
#pragma once

#include "stage/stages.h"

namespace quelto {

using qstage::Stages;
using qstage::StageWindow;

} // namespace quelto
