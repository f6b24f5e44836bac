// RecordingSlot: the recording the program holds, reached from every thread. Each field has
// its own lock; no function here holds two at once.
#pragma once

#include "quelto_audio/recording.h"
#include "recording_turns/recording_turns.h"
#include "runtime/guarded.h"

#include <chrono>
#include <memory>
#include <optional>

namespace qrec {

struct RecordingSlot {
    // Held only to put a recording in or take it out, never while one starts or stops.
    qrt::Guarded<std::shared_ptr<quelto_audio::Recording>> recording;
    // audio_start and audio_stop run in turn through this line.
    RecordingTurns turns;
    qrt::Guarded<std::optional<std::chrono::steady_clock::time_point>> since;
};

// A recording runs, or a start is on its way (it has not answered yet). Never waits for a
// start or a stop.
bool is_recording(RecordingSlot& slot);

} // namespace qrec
