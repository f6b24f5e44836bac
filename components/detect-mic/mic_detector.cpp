/*
 * A background thread compares successive lists of recording applications and hands the
 * differences to a callback. Detector::run goes from session to session; a session holds one
 * subscription connection whose event and state callbacks signal the detector thread through a
 * one-slot channel, and the thread answers with a new enumeration in refresh. The last list and
 * the connected flag outlive a session, so the first list after a reconnection is compared with
 * the one from before the loss. MicDetector::stop uses the same channel: it sets the shared stop
 * flag first and sends a Wake second, so a thread blocked on the channel finds the flag set when
 * it returns.
 */
#include "detect_mic/mic_detector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <pulse/pulseaudio.h>

#include "audio_utils/pulse.h"
#include "detect_mic/detail/detector_seams.h"
#include "detect_mic/source_outputs.h"
#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/channel.h"
#include "runtime/thread.h"

namespace detect_mic {
namespace {

constexpr std::string_view target = "detect::mic::linux";
constexpr const char* detector_client_name = "dovrane-mic-detector";
constexpr const char* thread_name = "pulseaudio-mic-detector";
constexpr std::size_t thread_stack = 2 * 1024 * 1024;
constexpr auto readiness_poll = std::chrono::milliseconds(10);
constexpr auto first_retry = std::chrono::seconds(1);
constexpr auto last_retry = std::chrono::seconds(30);

// Carries no reason: the woken thread looks at the stop flag, then at Subscription::lost, and
// takes anything else as a possible change of the list.
struct Wake {};
using WakeSender = qrt::Sender<Wake>;
using WakeReceiver = qrt::Receiver<Wake>;

void wake(const WakeSender& sender) {
    Wake message;
    sender.try_send(std::move(message)); // a full slot wakes the thread just as well
}

std::string_view state_name(pa_context_state_t state) {
    switch (state) {
    case PA_CONTEXT_UNCONNECTED: return "Unconnected";
    case PA_CONTEXT_CONNECTING: return "Connecting";
    case PA_CONTEXT_AUTHORIZING: return "Authorizing";
    case PA_CONTEXT_SETTING_NAME: return "SettingName";
    case PA_CONTEXT_READY: return "Ready";
    case PA_CONTEXT_FAILED: return "Failed";
    case PA_CONTEXT_TERMINATED: return "Terminated";
    }
    // Reached only with a value outside the cases above; without a default label the compiler can
    // still warn about an enumerator that has no case.
    return "Unknown";
}

// What the loop-thread callbacks share with the detector thread; kept by the connection until
// its loop has stopped.
struct Subscription {
    WakeSender wake;
    // Goes from false to true once and is not reset; the next session makes a new Subscription.
    std::atomic<bool> lost{false};
    std::atomic<int> lost_state{PA_CONTEXT_READY};
};

// The type packs two fields: 0x23, for example, is facility 3 (source output) with operation 0x20
// (removed). Changes count as well as new and removed streams, because the enumeration leaves out
// corked streams and a stream can be corked or resumed while it exists.
void on_subscription_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto operation = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
    if (operation == PA_SUBSCRIPTION_EVENT_NEW || operation == PA_SUBSCRIPTION_EVENT_CHANGE ||
        operation == PA_SUBSCRIPTION_EVENT_REMOVE)
        wake(static_cast<Subscription*>(userdata)->wake);
}

void on_subscribed(pa_context*, int success, void*) {
    // Logging can throw, and an exception must not unwind through the C frames of libpulse that
    // called this.
    qrt::guarded("pulseaudio subscription", [&] {
        if (success)
            qlog::info(target, "subscribed_to_pulseaudio_source_output_events");
        else
            qlog::error(target, "failed_to_subscribe_to_pulseaudio_source_output_events");
    });
}

// The subscription context left Ready: the server is gone or dropped us.
void on_context_state(pa_context* context, void* userdata) {
    auto* subscription = static_cast<Subscription*>(userdata);
    const auto state = pa_context_get_state(context);
    // The order of the test matters: exchange runs only for a state other than Ready, and only the
    // first such call gets past it. Failed followed by Terminated, or session's direct call
    // followed by the callback, gives one wake and keeps the first state.
    if (state == PA_CONTEXT_READY || subscription->lost.exchange(true)) return;
    subscription->lost_state = state;
    wake(subscription->wake);
}

// Runs on the detector thread, so m_current and m_connected_once need no lock; other threads reach
// it through the stop flag and the channel.
class Detector {
public:
    Detector(MicDetector::Callback callback, std::shared_ptr<std::atomic<bool>> stop, WakeSender wake,
             WakeReceiver receiver, detail::DetectorSeams seams)
        : m_callback(std::move(callback)), m_stop(std::move(stop)), m_wake(std::move(wake)),
          m_receiver(std::move(receiver)), m_seams(std::move(seams)) {}

    void run() {
        auto delay = std::chrono::duration_cast<std::chrono::seconds>(first_retry);
        while (true) {
            // The delay goes in by reference, because a session that reconnects and subscribes
            // sets it back to 1 s.
            const Outcome outcome = session(delay);
            if (outcome == Outcome::end) return;
            // Lost: try again later, sooner after a connection that worked.
            if (!wait_retry(delay)) return;
            // Doubled after the wait, so the waits are 1, 2, 4, 8 and 16 s, then min(32, 30) = 30
            // s from there on.
            delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::seconds>(last_retry));
        }
    }

private:
    enum class Outcome { end, lost };

    bool stopping() const { return m_stop->load(); }

    // Connects, subscribes and reports until stopped (end) or until the server goes away after
    // a first connection (lost). Before any connection worked, a failure ends the thread.
    Outcome session(std::chrono::seconds& delay) {
        // Used for failures that an absent server can cause. Failing to create the connection
        // object or to start its loop ends the thread even after an earlier connection.
        const Outcome failed = m_connected_once ? Outcome::lost : Outcome::end;
        audio_utils::PulseConnection::CreateError create_error{};
        auto connection = audio_utils::PulseConnection::create(detector_client_name, &create_error);
        if (!connection) {
            qlog::warn(target, create_error == audio_utils::PulseConnection::CreateError::mainloop
                                   ? "failed_to_create_pulseaudio_mainloop"
                                   : "failed_to_create_pulseaudio_context");
            return Outcome::end;
        }
        if (connection->connect() < 0) {
            qlog::warn(target, "failed_to_connect_to_pulseaudio",
                       {{"error", audio_utils::pa_err_text(-pa_context_errno(connection->context()))}});
            return failed;
        }
        if (const int rc = connection->start(); rc < 0) {
            qlog::warn(target, "failed_to_start_pulseaudio_mainloop", {{"error", audio_utils::pa_err_text(rc)}});
            return Outcome::end;
        }
        // No callback is registered yet, so the state is polled; the stop flag is read on each
        // turn, which lets a stop take effect while the server is still being waited for.
        while (true) {
            if (stopping()) return Outcome::end;
            const auto state = connection->state();
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                qlog::warn(target, "pulseaudio_context_connection_failed", {{"state", state_name(state)}});
                return failed;
            }
            if (state == PA_CONTEXT_READY) break;
            std::this_thread::sleep_for(readiness_poll);
        }
        qlog::info(target, "pulseaudio_context_connected");

        auto* subscription = connection->keep(std::make_shared<Subscription>());
        // Filled in before the callbacks are registered, since they use the sender as soon as the
        // loop can run them.
        subscription->wake = m_wake;
        audio_utils::OperationPtr request;
        {
            // The loop's thread is already running, and libpulse wants the loop lock held for
            // context calls from another thread. One lock over all the steps also keeps an event
            // from being dispatched half way through the registration.
            auto lock = connection->lock();
            pa_context_set_state_callback(connection->context(), on_context_state, subscription);
            pa_context_set_subscribe_callback(connection->context(), on_subscription_event, subscription);
            request.reset(pa_context_subscribe(connection->context(), PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
                                               on_subscribed, nullptr));
            // A loss between the readiness check and the registration has no callback of its own.
            on_context_state(connection->context(), subscription);
        }
        // Runs on every way out, a throwing callback included: the request and the callbacks
        // go under the loop lock before the loop stops.
        struct CleanUp {
            // Both refer to locals of session declared before clean_up, which is therefore
            // destroyed first, while they still exist.
            audio_utils::PulseConnection& connection;
            audio_utils::OperationPtr& request;
            ~CleanUp() {
                {
                    auto lock = connection.lock();
                    pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
                    pa_context_set_state_callback(connection.context(), nullptr, nullptr);
                    request.reset();
                }
                // Outside the lock: stopping a threaded main loop waits for its thread, which may
                // itself need that lock to finish.
                connection.close();
            }
        } clean_up{*connection, request};
        // The context was ready, so this counts as a connection and leads to a retry. The delay is
        // not reset here, so repeated refusals back off.
        if (!request) {
            qlog::error(target, "failed_to_subscribe_to_pulseaudio_source_output_events");
            m_connected_once = true;
            return Outcome::lost;
        }

        // The first list after a reconnection is compared with the last one: what stopped
        // meanwhile is reported.
        if (m_connected_once) {
            // Subscribing comes before listing here and in the first session: a stream that starts
            // while the list is being taken can then leave a Wake in the channel, and the loop
            // below lists again.
            delay = std::chrono::duration_cast<std::chrono::seconds>(first_retry);
            refresh();
        } else {
            seed();
            if (m_seams.after_seed) m_seams.after_seed();
        }
        m_connected_once = true;

        Outcome outcome = Outcome::end;
        while (!stopping()) {
            auto message = m_receiver.recv();
            // The stop flag is read again because the Wake sent by stop looks like any other.
            if (!message || stopping()) break;
            // Looked at before refreshing, so a known loss goes straight to the retry instead of
            // costing an enumeration.
            if (subscription->lost.load()) {
                qlog::warn(target, "pulseaudio_context_lost",
                           {{"state", state_name(static_cast<pa_context_state_t>(subscription->lost_state.load()))}});
                outcome = Outcome::lost;
                break;
            }
            refresh();
        }
        return outcome;
    }

    // Takes the baseline without calling the callback, so applications that already record at the
    // start are not announced. If the listing fails, m_current stays empty and the first
    // successful refresh reports them as started.
    void seed() {
        auto listed = list_mic_source_outputs();
        if (listed) {
            m_current = std::move(*listed);
        } else {
            qlog::warn(target, "failed_to_seed_linux_mic_apps", {{"error", debug_text(listed.error())}});
        }
    }

    // Compares by id only: with a and b before and b and c now, c has started and a has stopped,
    // while a changed name alone gives no event. A failed listing leaves m_current as it was, so
    // it is not mistaken for everything having stopped.
    void refresh() {
        auto listed = list_mic_source_outputs();
        if (!listed) {
            qlog::warn(target, "failed_to_refresh_linux_mic_apps", {{"error", debug_text(listed.error())}});
            return;
        }
        std::vector<InstalledApp> fresh = std::move(*listed);
        std::unordered_set<std::string> old_ids, new_ids;
        for (const auto& app : m_current) old_ids.insert(app.id);
        for (const auto& app : fresh) new_ids.insert(app.id);
        MicEvent started{MicEvent::Kind::MicStarted, {}};
        MicEvent stopped{MicEvent::Kind::MicStopped, {}};
        for (const auto& app : fresh)
            if (!old_ids.contains(app.id)) started.apps.push_back(app);
        for (const auto& app : m_current)
            if (!new_ids.contains(app.id)) stopped.apps.push_back(app);
        // Must follow both loops, as the stopped applications are copied out of the old list.
        m_current = std::move(fresh);
        // Started goes out before stopped. The stop flag is not read in between, so a callback
        // that calls stop on the first event can still receive the second.
        for (auto* event : {&started, &stopped}) {
            if (event->apps.empty()) continue;
            qlog::info(target, "detected", {{"event", debug_text(*event)}});
            m_callback(std::move(*event));
        }
    }

    // Waits out the delay before the next attempt; false when stopped meanwhile.
    bool wait_retry(std::chrono::seconds delay) {
        // Fixed once, so a Wake left in the channel neither shortens nor lengthens the wait; it
        // only leads to another look at the stop flag.
        const auto deadline = std::chrono::steady_clock::now() + delay;
        while (!stopping()) {
            auto r = m_receiver.recv_until(deadline);
            if (!r && r.error() == qrt::RecvError::timeout) return !stopping();
            if (!r && r.error() == qrt::RecvError::closed) return false;
        }
        return false;
    }

    MicDetector::Callback m_callback;
    std::shared_ptr<std::atomic<bool>> m_stop;
    WakeSender m_wake;
    WakeReceiver m_receiver;
    detail::DetectorSeams m_seams;
    std::vector<InstalledApp> m_current;
    bool m_connected_once = false;
};

} // namespace

struct MicDetector::Running {
    WakeSender wake;
    // Shared, because the thread outlives this struct when stop is called from the callback and
    // detaches it.
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> failed; // the thread ended by an exception
    qrt::StackThread thread;
};

MicDetector::MicDetector() = default;
MicDetector::~MicDetector() { stop(); }

void MicDetector::start(Callback callback) { start(std::move(callback), detail::DetectorSeams{}); }

void MicDetector::start(Callback callback, const detail::DetectorSeams& seams) {
    // Unless called from the callback, this joins the old thread before the new one is spawned, so
    // their events do not mix.
    stop();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // One slot is enough: an enumeration begun after the Wake is taken reads the whole list,
    // however many notifications came before it.
    auto [sender, receiver] = qrt::channel<Wake>(1);
    auto thread = qrt::try_spawn_with_stack(
        thread_name, thread_stack,
        [detector = std::make_shared<Detector>(std::move(callback), stop_flag, sender, std::move(receiver), seams), failed] {
            try {
                detector->run();
            } catch (...) {
                failed->store(true);
                throw; // logged as the thread's failure
            }
        });
    if (!thread) {
        qlog::error(target, "failed_to_spawn_pulseaudio_detector", {{"error", thread.error()}});
        return;
    }
    std::lock_guard lock(m_mutex);
    m_running = std::make_unique<Running>(Running{std::move(sender), stop_flag, failed, std::move(*thread)});
}

void MicDetector::stop() {
    std::unique_ptr<Running> running;
    {
        // The lock covers only the move. Were it held during the join, a callback calling stop at
        // that moment would wait for the mutex while this thread waits for the callback. With the
        // move done first, that inner call finds nothing running and returns.
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
    }
    if (!running) return;
    running->stop->exchange(true);
    wake(running->wake);
    // A thread cannot join itself. After the detach the thread's function still owns the Detector
    // and its flags, so it can finish its refresh and leave by the stop flag.
    if (running->thread.is_current()) {
        running->thread.detach();
        return;
    }
    running->thread.join();
    if (running->failed->load()) qlog::error(target, "pulseaudio_detector_thread_panicked");
}

} // namespace detect_mic
