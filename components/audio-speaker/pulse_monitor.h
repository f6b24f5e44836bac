// The PulseAudio system-audio worker: the shared record thread body, recording the monitor of
// the sink the sink choice follows (else the default sink's monitor) as
// "dovrane-speaker-capture". Started and stopped like every record thread (pulse_capture.h).
#pragma once

#include "audio_mic/pulse_capture.h"

namespace audio_actual {

// The source to record: the followed sink's monitor, else the default sink's name + ".monitor".
// The questions give up when `keep_running` is cleared or at `deadline`.
std::optional<std::string> resolve_monitor_source(audio_utils::PulseConnection& conn,
                                                  const std::atomic<bool>& keep_running,
                                                  qrt::Instant deadline);

// Thread body; `deadline` bounds the source questions (the starter's own limit).
void pulse_monitor_thread(PulseRecordLink link, qrt::Instant deadline = qrt::never);

} // namespace audio_actual
