/*
 * Delays device events and lets a newer event of the same kind replace one still waiting, so a
 * burst of one kind ends in one delivery. run_debouncer owns the input and a queue of waiting
 * events, and alternates between sending the front event once it is due and sleeping until the
 * next arrival or deadline. The delay is the same for each event, so appending keeps the queue in
 * order of due time and only the front has to be checked.
 */
#include "device_monitor/debounce.h"

#include "log/log.h"

#include <deque>

namespace device_monitor {

namespace {

struct PendingEvent {
    qrt::Instant due;
    DeviceEvent event;
    std::uint8_t kind;
};

qrt::Instant add_delay(qrt::Instant now, qrt::Duration delay) {
    // Compares against max() - delay because now + delay could itself overflow.
    if (now > qrt::Instant::max() - delay) qlog::panic("debounce deadline overflows the clock");
    return now + delay;
}

} // namespace

void run_debouncer(DeviceEventSender output, qrt::Receiver<DeviceEvent> input_arg,
                   qrt::Duration delay, const qrt::Clock& clock, const qrt::CancelToken& stop) {
    // The receiver is declared after the notifier, so it drops its registration first.
    qrt::Notifier arrived;
    qrt::Receiver<DeviceEvent> input = std::move(input_arg);
    input.set_notifier(&arrived);
    std::deque<PendingEvent> queue;

    for (;;) {
        auto now = clock.now();
        if (!queue.empty() && queue.front().due <= now) {
            output.send(std::move(queue.front().event), stop); // a gone receiver is ignored
            queue.pop_front();
            if (stop.is_cancelled()) return;
            continue;
        }
        const auto deadline = queue.empty() ? add_delay(now, kDebounceIdleWait) : queue.front().due;

        // Timed receive: sleeps until an event, the deadline, or the input closing.
        auto received = input.try_recv();
        // A wake-up is no proof of an event, so the input and the clock are checked again after
        // each wait.
        while (!received && received.error() == qrt::RecvError::empty && clock.now() < deadline) {
            clock.wait(arrived, deadline);
            received = input.try_recv();
        }
        if (!received && received.error() == qrt::RecvError::empty) continue; // timeout

        if (!received) { // closed: deliver what is due, drop the rest
            while (!queue.empty() && queue.front().due <= clock.now() && !stop.is_cancelled()) {
                output.send(std::move(queue.front().event), stop);
                queue.pop_front();
            }
            return;
        }

        DeviceEvent event = std::move(received).value();
        // Read again because the wait may have been long; the delay counts from the receipt of the
        // event.
        now = clock.now();
        const auto kind = event_kind(event);
        // A repeat starts the delay over: with 100 ms, events of one kind at 0 and 60 leave only
        // the second, due at 160.
        std::erase_if(queue, [&](const PendingEvent& p) { return p.kind == kind || p.due <= now; });
        queue.push_back({add_delay(now, delay), std::move(event), kind});
    }
}

std::string describe(const DeviceEvent& event) {
    switch (event.index()) {
    case 0: return "DefaultInputChanged";
    case 1: {
        // An empty headphone state prints as "none", which keeps it apart from false.
        const auto& headphone = std::get<DefaultOutputChanged>(event).headphone;
        return std::string("DefaultOutputChanged(headphone=") +
               (headphone ? (*headphone ? "true" : "false") : "none") + ")";
    }
    default: return "DeviceListChanged";
    }
}

} // namespace device_monitor
