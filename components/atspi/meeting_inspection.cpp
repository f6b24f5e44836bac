// Contract: the worker thread "meeting-atspi" is started by the first request (2 MiB stack,
// detached) and runs one inspection at a time; each inspection drives its own bus connection
// on this thread. It ends only when its queue is closed (the test hook); nothing joins it. request_meeting_inspection may be called from any thread but
// the main one.
#include "atspi/meeting_inspection.h"

#include <exception>
#include <mutex>
#include <optional>
#include <variant>

#include <sys/syscall.h>
#include <unistd.h>

#include "log/log.h"
#include "runtime/runtime.h"

namespace atspi {

namespace {

constexpr std::size_t worker_stack = 2 * 1024 * 1024;

using Reply = std::variant<std::vector<detect::MeetingWindow>, std::exception_ptr>;
// A job returns false to end the worker (only the test hook's does).
using Job = std::function<bool()>;

std::mutex g_start_mutex;
std::optional<qrt::Sender<Job>> g_jobs; // set once the worker runs

const qrt::CancelToken g_cancelled; // set once, at quit

std::mutex g_hook_mutex;
std::function<std::vector<detect::MeetingWindow>()> g_inspection_hook;

void run_atspi_runtime(qrt::Receiver<Job> jobs) {
    while (auto job = jobs.recv())
        if (!(*job)()) break;
}

qrt::Sender<Job> worker_queue() {
    std::lock_guard lock(g_start_mutex);
    if (g_jobs) return *g_jobs;
    auto [sender, receiver] = qrt::unbounded_channel<Job>();
    // The thread body must be copyable; the receiver is not.
    auto owned = std::make_shared<qrt::Receiver<Job>>(std::move(receiver));
    auto thread = qrt::try_spawn_with_stack("meeting-atspi", worker_stack,
                                            [owned] { run_atspi_runtime(std::move(*owned)); });
    if (!thread) qlog::panic("linux AT-SPI worker: " + thread.error());
    thread->detach();
    g_jobs = sender;
    return sender;
}

std::vector<detect::MeetingWindow> run_inspection() {
    std::function<std::vector<detect::MeetingWindow>()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_inspection_hook;
    }
    if (hook) return hook();
    return inspect_meeting(InspectionOptions{});
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

} // namespace

std::vector<detect::MeetingWindow> request_meeting_inspection() {
    if (on_main_thread()) qlog::panic("meeting inspection requested on the main thread");
    if (g_cancelled.is_cancelled()) return {};
    auto [reply_sender, reply_receiver] = qrt::channel<Reply>(1);
    Job job = [reply = std::move(reply_sender)]() {
        Reply answer;
        try {
            answer = run_inspection();
        } catch (...) {
            answer = std::current_exception();
        }
        reply.send(std::move(answer)); // a requester that went away drops it
        return true;
    };
    if (!worker_queue().send(std::move(job))) qlog::panic("linux AT-SPI worker stopped: the job queue is closed");
    auto answer = reply_receiver.recv(g_cancelled);
    if (!answer && answer.error() == qrt::RecvError::cancelled) return {};
    if (!answer) qlog::panic("linux AT-SPI worker stopped: the job ended without a reply");
    if (auto* failure = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*failure);
    return std::get<0>(std::move(*answer));
}

void cancel_inspections() { g_cancelled.cancel(); }

namespace test_hooks {

void set_inspection(std::function<std::vector<detect::MeetingWindow>()> body) {
    std::lock_guard lock(g_hook_mutex);
    g_inspection_hook = std::move(body);
}

void stop_worker() {
    auto [done_sender, done_receiver] = qrt::channel<bool>(1);
    worker_queue().send([done = std::move(done_sender)] {
        done.send(true);
        return false;
    });
    done_receiver.recv();
}

} // namespace test_hooks

} // namespace atspi
