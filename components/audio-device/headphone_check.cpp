/*
 * Looks up the default sink over a short-lived connection and tests the name of its active port.
 * The sink callback runs on the connection's loop thread and leaves its answer in shared cells,
 * while the caller waits for their done flag. Failures to connect or to get an answer end in an
 * empty result, the same as for a port that isn't headphone-like.
 */
#include "audio_device/headphones.h"

#include "audio_device/detail/text.h"
#include "audio_device/detail/wait.h"
#include "log/log.h"
#include "audio_device/names.h"
#include "audio_utils/pulse.h"
#include "runtime/callback.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace audio_device {

namespace {

using namespace std::chrono_literals;
using audio_utils::WaitOutcome;

using namespace names;

struct HeadphoneCells {
    std::mutex mutex;
    std::optional<bool> answer;
    std::atomic<bool> done{false};
};

void on_headphone_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    qrt::guarded("headphone check: sink", [&] {
        auto* cells = static_cast<HeadphoneCells*>(userdata);
        // The end marker and an error carry no sink, so they skip this block but still set done
        // below; an error thus ends the wait early with no answer.
        if (eol == 0 && info && info->active_port && info->active_port->name) {
            std::lock_guard guard(cells->mutex);
            cells->answer = headphone_answer(*info);
        }
        cells->done = true;
    });
}

} // namespace

// A substring test: "analog-output-headphones" passes and "analog-output-speaker" does not.
bool is_headphone_port_name(std::string_view port_name) {
    const auto lowered = detail::unicode_lower(port_name);
    return lowered.find("headphone") != std::string::npos ||
           lowered.find("headset") != std::string::npos;
}

std::optional<bool> classify_active_port(const pa_sink_info& sink) {
    if (!sink.active_port || !sink.active_port->name) return std::nullopt;
    return is_headphone_port_name(sink.active_port->name);
}

std::optional<bool> headphone_answer(const pa_sink_info& sink) {
    // An empty optional does not equal true, so a missing port and a different port both fall
    // through to no answer.
    if (classify_active_port(sink) == true) return true;
    return std::nullopt;
}

std::optional<bool> check_headphones() {
    auto conn = audio_utils::PulseConnection::create(std::string(kHeadphoneCheckClient));
    if (!conn) return std::nullopt;
    if (conn->connect() != 0) {
        qlog::debug(kLinuxTarget, kHeadphoneConnectFailed);
        return std::nullopt;
    }
    if (conn->start() != 0) {
        qlog::debug(kLinuxTarget, kHeadphoneStartFailed);
        return std::nullopt;
    }
    switch (conn->wait_ready({.limit = 2s, .poll = 10ms})) {
    case WaitOutcome::ready: break;
    case WaitOutcome::timed_out: qlog::debug(kLinuxTarget, kHeadphoneTimeout); return std::nullopt;
    default: qlog::debug(kLinuxTarget, kHeadphoneContextFailed); return std::nullopt;
    }

    // Held by the connection rather than this function's stack, since an answer may come after the
    // wait has timed out.
    auto* cells = conn->keep(std::make_shared<HeadphoneCells>());
    std::chrono::steady_clock::time_point requested;
    {
        auto guard = conn->lock();
        audio_utils::OperationPtr op(pa_context_get_sink_info_by_name(
            conn->context(), "@DEFAULT_SINK@", on_headphone_sink_info, cells));
        if (!op) return std::nullopt; // refused: the connection closes on return
        requested = std::chrono::steady_clock::now();
    }
    detail::wait_for_flag(cells->done, requested);
    // The lock scope above has ended by now, so the loop thread isn't blocked by this caller while
    // it is being stopped.
    conn->stop_loop();
    // The result is copied out under this lock. Being declared after the connection, the guard is
    // released before the connection goes away and frees the cells with their mutex.
    std::lock_guard guard(cells->mutex);
    return cells->answer;
}

} // namespace audio_device
