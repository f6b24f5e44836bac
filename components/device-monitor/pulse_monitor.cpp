/*
 * Holds a PulseAudio connection on a thread of its own and turns server notifications into device
 * events for the debouncer. A notification does not carry the new defaults, so it triggers a
 * server query; the answer is compared with the remembered names, and a further query on the
 * default sink finds headphone port changes. The callbacks share one Monitor, filled before they
 * are installed. Events pass through a small channel to the debouncer thread, and stopping follows
 * the same path: the monitor ends first, which closes that channel, and then the debouncer ends.
 */
#include "device_monitor/debounce.h"
#include "device_monitor/detail/monitor_state.h"
#include "device_monitor/device_monitor.h"
#include "device_monitor/names.h"

#include "audio_device/headphones.h"
#include "log/log.h"
#include "audio_utils/pulse.h"
#include "runtime/callback.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/thread.h"

#include <memory>

namespace device_monitor {

namespace {

using namespace std::chrono_literals;
using audio_utils::WaitOutcome;
using namespace names;

inline constexpr pa_subscription_mask_t kSubscriptionMask = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
// SINK is 0x01, SOURCE 0x02 and SERVER 0x80, together 0x83.
static_assert(kSubscriptionMask == 0x0083);
// Up to three events wait here while the debouncer is busy with a delivery; emit drops what comes
// on top of that.
inline constexpr std::size_t kEventChannelCapacity = 3;
// A server that takes the socket but never completes the handshake must not hold the monitor
// (and with it the end of a recording) for ever: the wait also watches the stop signal.
inline constexpr std::chrono::seconds kReadyLimit{5};
inline constexpr std::chrono::milliseconds kReadyPoll{50};

// Userdata of every callback; kept by the connection, so it lives until the loop has stopped.
struct Monitor {
    qrt::Sender<DeviceEvent> events;
    pa_context* context = nullptr;
    detail::MonitorState state;

    void emit(DeviceEvent event) {
        // Never blocks the loop thread: a full or closed channel drops the event.
        (void)events.try_send(std::move(event));
    }
};

void on_default_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    qrt::guarded("device monitor: default sink", [&] {
        if (eol != 0 || !info) return;
        auto& monitor = *static_cast<Monitor*>(userdata);
        const auto classified = audio_device::classify_active_port(*info);
        if (!classified) return;
        auto& headphone = monitor.state.headphone;
        // The first answer after the start or after a change of sink is only a baseline. Later
        // ones count when they differ: false, then true on the same sink, emits
        // DefaultOutputChanged{true}. An unclassified port has already returned above and leaves
        // the last answer in place.
        if (!headphone) {
            headphone = classified;
            return;
        }
        if (*headphone == *classified) return;
        headphone = classified;
        qlog::info(kTarget, kDefaultSinkPortChanged, {{kFieldDefaultSinkHeadphone, *classified}});
        monitor.emit(DefaultOutputChanged{classified});
    });
}

void on_server_info(pa_context* context, const pa_server_info* info, void* userdata) {
    qrt::guarded("device monitor: server info", [&] {
        if (!info) return;
        auto& monitor = *static_cast<Monitor*>(userdata);
        auto& state = monitor.state;
        const bool source_changed = detail::remember_default(state.default_source, info->default_source_name);
        const bool sink_changed = detail::remember_default(state.default_sink, info->default_sink_name);
        // The old answer belongs to the previous sink. Without the reset, the sink query below
        // could report a port change on top of the default change emitted here.
        if (sink_changed) state.headphone.reset();
        if (source_changed) {
            qlog::info(kTarget, kDefaultSourceChanged, {{kFieldDefaultSource, *state.default_source}});
            monitor.emit(DefaultInputChanged{});
        }
        if (sink_changed) {
            qlog::info(kTarget, kDefaultSinkChanged, {{kFieldDefaultSink, *state.default_sink}});
            // Its own connection and loop: blocking here does not lock against this loop.
            monitor.emit(DefaultOutputChanged{audio_device::check_headphones()});
        }
        // Asked on every answer, even when the name is the same: plugging a headphone into the
        // current sink changes its port, not the default name.
        if (info->default_sink_name)
            audio_utils::OperationPtr(pa_context_get_sink_info_by_name(
                context, info->default_sink_name, on_default_sink_info, &monitor));
    });
}

// Call it on the loop thread or with the loop lock held. The handle is dropped at once; the answer
// arrives later in on_server_info.
void query_server_info(Monitor& monitor) {
    audio_utils::OperationPtr(pa_context_get_server_info(monitor.context, on_server_info, &monitor));
}

void on_subscription_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    qrt::guarded("device monitor: subscription event", [&] {
        auto& monitor = *static_cast<Monitor*>(userdata);
        // The type packs both parts: 0x21 splits into facility 0x01 (source) and operation 0x20
        // (remove), so it emits a list change, while 0x17 is a change of the server and only
        // starts a query.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto operation = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
        if (device && (operation == PA_SUBSCRIPTION_EVENT_NEW || operation == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            monitor.emit(DeviceListChanged{});
            // A device that comes or goes can also move the default, so the names are checked as
            // well.
            query_server_info(monitor);
        } else if ((device || facility == PA_SUBSCRIPTION_EVENT_SERVER) &&
                   operation == PA_SUBSCRIPTION_EVENT_CHANGE) {
            query_server_info(monitor);
        }
    });
}

void on_subscribed(pa_context*, int success, void*) {
    qrt::guarded("device monitor: subscribed", [&] {
        if (!success) qlog::error(kTarget, kSubscribeFailed);
    });
}

// Blocks until the stop signal or the closing of the stop channel.
void wait_for_stop(qrt::Receiver<std::monostate>& stop) { (void)stop.recv(); }

bool stop_requested(qrt::Receiver<std::monostate>& stop) {
    // Taking the signal consumes it, but stop() also drops the sender, so a later look still finds
    // the channel closed. An empty open channel gives false.
    auto r = stop.try_recv();
    return r || r.error() == qrt::RecvError::closed;
}

void run_device_monitor(qrt::Sender<DeviceEvent> events, qrt::Receiver<std::monostate> stop) {
    audio_utils::ProplistPtr props(pa_proplist_new());
    if (!props) {
        qlog::warn(kTarget, kProplistFailed);
        // Waiting instead of returning keeps `events` alive, and with it the debouncer and the
        // caller's channel, until the owner stops the monitor. The other setup failures up to
        // start() do the same.
        return wait_for_stop(stop);
    }
    if (pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, kApplicationName) != 0) {
        qlog::warn(kTarget, kAppNameFailed);
        return wait_for_stop(stop);
    }
    audio_utils::PulseConnection::CreateError create_error{};
    auto conn = audio_utils::PulseConnection::create(kContextName, &create_error, props.get());
    if (!conn) {
        qlog::warn(kTarget, create_error == audio_utils::PulseConnection::CreateError::mainloop
                                ? kMainloopFailed
                                : kContextCreateFailed);
        return wait_for_stop(stop);
    }
    if (int code = conn->connect(); code != 0) {
        qlog::warn(kTarget, std::string(kConnectFailed) + audio_utils::pa_err_text(code));
        wait_for_stop(stop);
        return; // the connection closes here
    }
    if (int code = conn->start(); code != 0) {
        qlog::warn(kTarget, std::string(kStartFailed) + audio_utils::pa_err_text(code));
        wait_for_stop(stop);
        return;
    }

    switch (conn->wait_ready(
        {.limit = kReadyLimit, .poll = kReadyPoll, .stop = [&] { return stop_requested(stop); }})) {
    case WaitOutcome::ready: qlog::info(kTarget, kContextReady); break;
    case WaitOutcome::stopped: return;
    case WaitOutcome::timed_out:
        // Ends like a failed context: the debouncer ends and the receiver sees its channel close.
        qlog::warn(kTarget, kContextTimeout);
        return;
    default: qlog::warn(kTarget, kContextFailed); return;
    }
    props.reset();

    auto* monitor = conn->keep(std::make_shared<Monitor>());
    // Both fields must be set before the callbacks below receive the pointer, as emit and the
    // queries use them.
    monitor->events = std::move(events);
    monitor->context = conn->context();
    {
        // The loop thread is already running, so the context may be used from here only under its
        // lock. Subscribing before the first query leaves no gap in which a change goes unseen.
        // The block ends before the wait for the stop, since a held lock would keep the loop from
        // running callbacks.
        auto guard = conn->lock();
        audio_utils::OperationPtr(
            pa_context_subscribe(conn->context(), kSubscriptionMask, on_subscribed, nullptr));
        pa_context_set_subscribe_callback(conn->context(), on_subscription_event, monitor);
        query_server_info(*monitor);
    }
    qlog::info(kTarget, kStarted);

    wait_for_stop(stop);
    conn->close(); // disconnect, stop the loop, release the callbacks' share of the channel
    qlog::info(kTarget, kStopped);
}

} // namespace

namespace detail {

bool remember_default(std::optional<std::string>& stored, const char* reported) {
    if (!reported) return false;
    if (!stored) {
        stored = reported;
        return false;
    }
    // Compares the text, not the pointers. After "mic", a null and then "mic" again report
    // nothing, because the null left the stored name alone.
    if (*stored == reported) return false;
    stored = reported;
    return true;
}

} // namespace detail

DeviceMonitorHandle start_device_monitor(DeviceEventSender output) {
    auto [stop_tx, stop_rx] = qrt::unbounded_channel<std::monostate>();
    auto [event_tx, event_rx] = qrt::channel<DeviceEvent>(kEventChannelCapacity);

    // A thread that cannot be started panics.
    DeviceMonitorHandle::Threads threads;
    // The event sender goes to the monitor thread alone, so the end of that thread closes the
    // debouncer's input. The debouncer gets a copy of the token that stop() later cancels through
    // the handle.
    threads.debouncer = qrt::spawn_named(
        std::string(kDebouncerThread),
        [output = std::move(output), event_rx = std::move(event_rx), stop = threads.stop_delivery]() mutable {
            run_debouncer(std::move(output), std::move(event_rx), kDebounceDelay, qrt::steady(), stop);
        });
    threads.monitor = qrt::spawn_named(std::string(kMonitorThread),
                                       [event_tx = std::move(event_tx), stop_rx = std::move(stop_rx)]() mutable {
                                           run_device_monitor(std::move(event_tx), std::move(stop_rx));
                                       });
    return DeviceMonitorHandle(std::move(stop_tx), std::move(threads));
}

// The order matters: joining the debouncer before the monitor has ended would wait on an input
// that is still open, and without the cancel a full caller channel could block the join for ever.
// Both members are empty afterwards, so a second call, or one on a moved-from handle, does
// nothing.
void DeviceMonitorHandle::stop() {
    if (m_stop_sender) {
        (void)m_stop_sender->try_send(std::monostate{}); // the thread may be gone already
        m_stop_sender.reset();
    }
    if (m_threads) {
        if (m_threads->monitor.joinable()) m_threads->monitor.join(); // closes the debouncer's input
        m_threads->stop_delivery.cancel();
        if (m_threads->debouncer.joinable()) m_threads->debouncer.join();
        m_threads.reset();
    }
}

} // namespace device_monitor
