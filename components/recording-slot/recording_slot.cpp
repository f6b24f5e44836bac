/*
 * Asks the line before the slot, so a start that fills the slot and then leaves is seen by one of
 * the reads.
 */
#include "recording_slot/recording_slot.h"

namespace qrec {

bool is_recording(RecordingSlot& slot) { return slot.turns.start_pending() || slot.recording.lock()->get() != nullptr; }

} // namespace qrec
