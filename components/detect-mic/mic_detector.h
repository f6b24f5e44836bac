// The microphone-use detector: tells which applications began or stopped recording.
//
// Contract:
// - MicDetector::start spawns the thread "pulseaudio-mic-detector". It holds one long-lived
//   PulseAudio connection for source-output change notifications only; each notification
//   costs one short enumeration (list_mic_source_outputs), compared by id with the last list,
//   and the differences go to the callback on that thread, one event at a time. Notifications
//   during an enumeration fold into one further enumeration.
// - When the server goes away after the detector was connected, it reconnects after 1, 2,
//   4 ... 30 s and compares its first list with the last one it had.
// - MicDetector::stop (also on destruction) sets the stop flag, wakes the thread and joins it;
//   called from inside the callback it returns at once and the thread ends after that refresh.
// - start and stop come from the owner's thread (and stop from the callback); the handle
//   guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "detect_mic/mic_types.h"

namespace detect_mic {

namespace detail {
struct DetectorSeams;
}

class MicDetector {
public:
    using Callback = std::function<void(MicEvent)>;

    MicDetector();
    ~MicDetector();
    MicDetector(const MicDetector&) = delete;
    MicDetector& operator=(const MicDetector&) = delete;

    // Restarts a running detector. A thread that cannot be started is only logged.
    void start(Callback callback);
    // Tests: the same with hooks into the thread's steps.
    void start(Callback callback, const detail::DetectorSeams& seams);
    void stop();

private:
    struct Running;
    std::mutex m_mutex;
    std::unique_ptr<Running> m_running;
};

} // namespace detect_mic
