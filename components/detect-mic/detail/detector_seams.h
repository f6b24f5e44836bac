// Test seams of the detector thread.
#pragma once

#include <functional>

namespace detect_mic::detail {

struct DetectorSeams {
    std::function<void()> after_seed; // the baseline is taken (also when the seed failed)
};

} // namespace detect_mic::detail
