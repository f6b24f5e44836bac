// The change debouncer: holds each event for `delay` and delivers it only when no newer event
// of the same kind came meanwhile. Runs on a thread of its own until its input closes.
#pragma once

#include "device_monitor/device_event.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

#include <chrono>

namespace device_monitor {

inline constexpr std::chrono::seconds kDebounceDelay{1};
inline constexpr std::chrono::seconds kDebounceIdleWait{60};

// Returns when the input channel is closed, after delivering what is already due. Never fails.
// Setting `stop` ends a delivery that waits for room in a full channel, and with it the run.
void run_debouncer(DeviceEventSender output, qrt::Receiver<DeviceEvent> input,
                   qrt::Duration delay, const qrt::Clock& clock = qrt::steady(),
                   const qrt::CancelToken& stop = qrt::CancelToken());

} // namespace device_monitor
