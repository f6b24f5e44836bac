/*
 * Hands inspections to one long-lived thread and turns each into a blocking call. A request wraps
 * the inspection and a one-slot reply channel into a job, sends it through the queue and waits for
 * rows or a captured exception. One cancel token is shared by the waiting requester and the
 * running inspection, so cancelling releases both sides. The thread and its queue are created
 * together, on first use.
 */
#include "atspi/meeting_inspection.h"

#include <exception>
#include <variant>

#include "log/log.h"

namespace atspi {

namespace {

constexpr std::size_t worker_stack = 2 * 1024 * 1024;

using Reply = std::variant<std::vector<detect::MeetingWindow>, std::exception_ptr>;

} // namespace

// An empty inspection is replaced by one that passes the worker's token into the default options,
// so cancelling also reaches the bus calls.
InspectionWorker::InspectionWorker(std::function<bool()> on_main_thread, Inspection inspection)
    : m_on_main_thread(std::move(on_main_thread)), m_inspection(std::move(inspection)) {
    if (!m_inspection) {
        m_inspection = [](const qrt::CancelToken& stop) {
            InspectionOptions options;
            options.stop = stop;
            return inspect_meeting(options);
        };
    }
}

InspectionWorker::~InspectionWorker() {
    cancel();
    {
        std::lock_guard lock(m_start_mutex);
        m_jobs.reset(); // the last sender: the thread ends once the queued jobs are done
    }
    // Joined outside the lock and before any member is destroyed, because a queued job still uses
    // the inspection and the token through `this`.
    if (m_thread && m_thread->joinable()) m_thread->join();
}

qrt::Sender<InspectionWorker::Job> InspectionWorker::queue() {
    // Held across check and start, so two first requests cannot start two threads.
    std::lock_guard lock(m_start_mutex);
    if (m_jobs) return *m_jobs;
    auto [sender, receiver] = qrt::unbounded_channel<Job>();
    // The thread body must be copyable; the receiver is not.
    auto owned = std::make_shared<qrt::Receiver<Job>>(std::move(receiver));
    auto thread = qrt::try_spawn_with_stack("meeting-atspi", worker_stack, [owned] {
        qrt::Receiver<Job> jobs = std::move(*owned); // closed when the thread ends: later sends fail
        while (auto job = jobs.recv())
            if (!(*job)()) break;
    });
    if (!thread) qlog::panic("linux AT-SPI worker: " + thread.error());
    m_thread.emplace(std::move(*thread));
    m_jobs = sender;
    return sender;
}

std::vector<detect::MeetingWindow> InspectionWorker::request() {
    if (m_on_main_thread && m_on_main_thread()) qlog::panic("meeting inspection requested on the main thread");
    if (m_cancelled.is_cancelled()) return {};
    auto [reply_sender, reply_receiver] = qrt::channel<Reply>(1);
    Job job = [this, reply = std::move(reply_sender)]() {
        Reply answer;
        try {
            answer = m_inspection(m_cancelled);
        } catch (...) {
            answer = std::current_exception();
        }
        reply.send(std::move(answer)); // a requester that went away drops it
        return true;
    };
    if (!queue().send(std::move(job))) qlog::panic("linux AT-SPI worker stopped: the job queue is closed");
    auto answer = reply_receiver.recv(m_cancelled);
    if (!answer && answer.error() == qrt::RecvError::cancelled) return {};
    if (!answer) qlog::panic("linux AT-SPI worker stopped: the job ended without a reply");
    if (auto* failure = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*failure);
    return std::get<0>(std::move(*answer));
}

void InspectionWorker::cancel() { m_cancelled.cancel(); }

// The old sender stays in m_jobs, so a later request does not start a new thread.
void InspectionWorker::stop_thread() {
    auto [done_sender, done_receiver] = qrt::channel<bool>(1);
    queue().send([done = std::move(done_sender)] {
        done.send(true);
        return false;
    });
    done_receiver.recv();
}

} // namespace atspi
