// Meeting detection in the running program: which applications use the microphone, and what
// that means for the user.
//
// Contract:
// - start_meeting_detection (setup step, once) starts the thread "quelto-detect", which starts
//   the microphone-use detector and handles its events one by one from an unbounded channel
//   whose only sender is the detector's callback.
//   Per event it updates the DetectState, remembers other microphone users in the settings,
//   starts one unnamed decision thread per new meeting application and one unnamed end-check
//   thread when the last one leaves.
// - The returned handle stops everything when released (main thread, at exit): the detector
//   stops, so its channel closes and "quelto-detect" ends and is joined; waiting decision and
//   end-check threads wake, end without an outcome and are joined.
// - Every wait goes through the clock in DetectionEnv, so tests move time by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agenda/agenda.h"
#include "detect/detect_state.h"
#include "detect_mic/mic_detector.h"
#include "detection/meeting_services.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/thread.h"

namespace quelto {

struct AppState;

inline constexpr std::string_view detect_thread_name = "quelto-detect";

// Starts the source of microphone events with the consumer; what it gives back stops the
// source, which then releases the consumer.
using StartMicSource = std::function<std::function<void()>(detect_mic::MicDetector::Callback consumer)>;

// The decision and end-check threads: started unnamed (a panic there names no thread), joined
// at exit.
using DetectionThreads = qrt::ThreadSet;

// A recording runs or is starting; any thread.
using RecordingStatus = std::function<bool()>;

// What the detection's threads run on and call. Every collaborator is given at construction
// and never null.
struct DetectionEnv {
    DetectionEnv(std::shared_ptr<AppState> state, std::shared_ptr<detect::DetectState> detect,
                 std::shared_ptr<qagenda::AgendaState> agenda, RecordingStatus recording,
                 std::shared_ptr<const MeetingServices> services)
        : state(std::move(state)), detect(std::move(detect)), agenda(std::move(agenda)),
          recording(std::move(recording)), services(std::move(services)) {}

    std::shared_ptr<AppState> state;                 // the settings, read and saved
    std::shared_ptr<detect::DetectState> detect;     // the meeting applications seen
    std::shared_ptr<qagenda::AgendaState> agenda;    // the events and the joined meeting
    RecordingStatus recording;
    std::shared_ptr<const MeetingServices> services; // the rest of the program
    const qrt::Clock* clock = &qrt::steady();     // every wait and every monotonic instant
    qagenda::WallClock wall = qagenda::system_wall_time; // the agenda's present
    qrt::CancelToken stop;                          // set at exit: waits end, no outcome follows
    std::shared_ptr<DetectionThreads> threads = std::make_shared<DetectionThreads>();

    // Sleeps `length` by the clock, resumed after early wake-ups; false when stopped first.
    bool sleep(qrt::Duration length) const;
};

// The event source as the runtime drives it: started once with the consumer; stopped by the
// runtime when its channel closes or by the owner at exit, whichever comes first. A start after
// the stop releases the consumer at once.
class MicSource {
public:
    explicit MicSource(StartMicSource start) : m_start(std::move(start)) {}
    void start(detect_mic::MicDetector::Callback consumer);
    void stop();

private:
    std::mutex m_mutex;
    bool m_stopped = false;
    StartMicSource m_start;
    std::function<void()> m_stop;
};

// The source on the real microphone-use detector.
StartMicSource real_mic_source();

class MeetingDetection {
public:
    ~MeetingDetection() { stop(); }
    MeetingDetection(const MeetingDetection&) = delete;
    MeetingDetection& operator=(const MeetingDetection&) = delete;

    // Stops the event source, joins "quelto-detect", wakes and joins the decision and
    // end-check threads. The owner's thread; later calls do nothing.
    void stop();

private:
    friend std::shared_ptr<MeetingDetection> start_meeting_detection(DetectionEnv, StartMicSource);
    explicit MeetingDetection(DetectionEnv env) : m_env(std::move(env)) {}

    DetectionEnv m_env;
    std::shared_ptr<MicSource> m_source;
    std::optional<qrt::StackThread> m_thread;
};

// Starts "quelto-detect" on the event source (real_mic_source() in the program). Released,
// the handle stops detection (above).
std::shared_ptr<MeetingDetection> start_meeting_detection(DetectionEnv env, StartMicSource source);

// The thread body of "quelto-detect": starts the source with a consumer that sends into the
// channel (the only sender), handles events until the channel closes, then stops the source.
void run_detect_runtime(const DetectionEnv& env, qrt::Sender<detect_mic::MicEvent> sender,
                        qrt::Receiver<detect_mic::MicEvent> events, MicSource& source);

// One event, as "quelto-detect" handles it.
void handle_mic_event(const DetectionEnv& env, const detect_mic::MicEvent& event);

// Puts the non-meeting microphone users worth remembering at the front of
// "recent_mic_apps" and saves the settings; nothing changes and nothing is saved when none
// is left.
void remember_mic_apps(AppState& state, std::span<const std::string> other_mic_apps);

} // namespace quelto
