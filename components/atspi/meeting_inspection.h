// The one way the program asks whether a meeting runs: the accessibility worker hands each
// inspection to its thread "meeting-atspi" and blocks the asker until the rows come back.
// Inspections run one at a time in the order asked, until cancel.
//
// Contract: the program's assembly makes one worker (tests make their own). Its thread (2 MiB
// stack) is started by the first request; destroying the worker cancels, makes an inspection
// in flight send no further call, and joins the thread. request may be called from any thread
// but the main one: from there it is a broken invariant, since the main thread must never wait
// on the bus. cancel may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "atspi/inspection.h"
#include "detect/meeting_window.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/thread.h"

namespace atspi {

class InspectionWorker {
public:
    using Inspection = std::function<std::vector<detect::MeetingWindow>(const qrt::CancelToken& stop)>;

    // `on_main_thread` tells whether the calling thread is the GTK main thread. `inspection`
    // is what each request runs: the real inspection with default options when empty.
    explicit InspectionWorker(std::function<bool()> on_main_thread, Inspection inspection = {});
    ~InspectionWorker();
    InspectionWorker(const InspectionWorker&) = delete;
    InspectionWorker& operator=(const InspectionWorker&) = delete;

    // One row per running process of a catalogued meeting application or browser. An
    // exception thrown inside the inspection is thrown again here.
    std::vector<detect::MeetingWindow> request();

    // At quit: every request, waiting or later, gives no rows at once. An inspection already
    // on the thread is abandoned there (it still ends at its own deadline), so nobody waits it out.
    void cancel();

    // Test hook: ends the thread as a runtime that cannot be built would; later requests find
    // it stopped.
    void stop_thread();

private:
    // A job returns false to end the thread (only stop_thread's does).
    using Job = std::function<bool()>;
    qrt::Sender<Job> queue();

    std::function<bool()> m_on_main_thread;
    Inspection m_inspection;
    qrt::CancelToken m_cancelled;
    std::mutex m_start_mutex;
    std::optional<qrt::Sender<Job>> m_jobs; // set once the thread runs
    std::optional<qrt::StackThread> m_thread; // started by the first request
};

} // namespace atspi
