/*
 * Opens PulseAudio connections and turns the server's answers into a list of devices. Each
 * question goes through ask, which issues it under the loop lock and then waits on a flag that a
 * callback sets from the loop thread. The server info has to come first, because the sink and
 * source callbacks compare each entry with the default names it delivers. Results gather in one
 * ListCells per listing, guarded by its mutex, and are copied out at the end.
 */
#include "audio_device/audio_device.h"

#include "audio_device/detail/wait.h"
#include "audio_device/names.h"
#include "runtime/callback.h"
#include "runtime/expected.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace audio_device {

namespace {

using namespace std::chrono_literals;
using audio_utils::WaitOutcome;
using namespace names;

// Cells shared between the calling thread and the loop's callbacks; kept by the
// connection, so a late answer never writes into freed memory.
struct ListCells {
    // Guards the three members below, which the loop thread writes and the calling thread reads.
    std::mutex mutex;
    std::optional<std::string> default_sink;
    std::optional<std::string> default_source;
    std::vector<AudioDevice> devices;
};

// State of a single question. The cells pointer stays valid because the same connection keeps both
// objects.
struct Request {
    ListCells* cells = nullptr;
    // Filled in before the question is issued and only read afterwards, so the callbacks use it
    // without the mutex.
    std::optional<std::string> default_name; // for the sink and source lists
    std::atomic<bool> done{false};
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    qrt::guarded("audio device: server info", [&] {
        auto* request = static_cast<Request*>(userdata);
        // Without info the flag is still set below, so the caller goes on at once with no default
        // names, and no device is marked as default.
        if (info) {
            std::lock_guard guard(request->cells->mutex);
            if (info->default_sink_name) request->cells->default_sink = info->default_sink_name;
            if (info->default_source_name) request->cells->default_source = info->default_source_name;
        }
        request->done = true;
    });
}

// The name must not be null; the callbacks check that before calling. An unknown default matches
// nothing.
bool is_default(const std::optional<std::string>& default_name, const char* name) {
    return default_name && *default_name == name;
}

// Called once per sink with eol at 0 and a last time with a positive eol, which is the only case
// that sets the flag.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    qrt::guarded("audio device: sink", [&] {
        auto* request = static_cast<Request*>(userdata);
        if (eol > 0) {
            request->done = true;
            return;
        }
        // An error in place of an entry leaves the flag unset: the wait ends by time.
        if (eol < 0 || !info || !info->name) return;
        AudioDevice device;
        device.name = info->name;
        device.description = info->description ? info->description : info->name;
        // The average over the channels, scaled so that the server's normal volume of 65536 gives
        // 1.0; 32768 gives 0.5, and amplified sinks go above 1.0.
        device.volume = static_cast<float>(pa_cvolume_avg(&info->volume)) / 65536.0f;
        device.kind = DeviceKind::Output;
        device.is_default = is_default(request->default_name, info->name);
        device.muted = info->mute != 0;
        device.bus = classify_bus(audio_utils::proplist_get(info->proplist, names::kDeviceBusProperty));
        // Taken only for the append; the device is built beforehand from data that belongs to this
        // callback.
        std::lock_guard guard(request->cells->mutex);
        request->cells->devices.push_back(std::move(device));
    });
}

bool is_monitor_name(std::string_view name) {
    constexpr std::string_view suffix = ".monitor";
    // The length test has to come first: for a name shorter than the suffix the unsigned
    // subtraction would wrap around and substr would throw.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Follows the same pattern as on_sink_info, but leaves volume and muted empty and skips monitors,
// the sources that play back what a sink outputs.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    qrt::guarded("audio device: source", [&] {
        auto* request = static_cast<Request*>(userdata);
        if (eol > 0) {
            request->done = true;
            return;
        }
        if (eol < 0 || !info || !info->name || is_monitor_name(info->name)) return;
        AudioDevice device;
        device.name = info->name;
        device.description = info->description ? info->description : info->name;
        device.kind = DeviceKind::Input;
        device.is_default = is_default(request->default_name, info->name);
        device.bus = classify_bus(audio_utils::proplist_get(info->proplist, names::kDeviceBusProperty));
        std::lock_guard guard(request->cells->mutex);
        request->cells->devices.push_back(std::move(device));
    });
}

// Issues one request under the loop lock, releases the operation at once and waits without
// the lock, at most a second. False when the server would not start the request. Each request
// has a fresh flag, kept by the connection.
template <class Issue>
bool ask(audio_utils::PulseConnection& conn, ListCells* cells,
         std::optional<std::string> default_name, Issue issue) {
    // A fresh object per question means that a late answer to an earlier one can't set the flag of
    // the next.
    auto* request = conn.keep(std::make_shared<Request>());
    request->cells = cells;
    request->default_name = std::move(default_name);
    std::chrono::steady_clock::time_point requested;
    {
        // The lock must be gone before the wait below, since the loop thread needs it to run the
        // callback that sets the flag.
        auto guard = conn.lock();
        audio_utils::OperationPtr op(issue(conn.context(), request));
        if (!op) return false;
        requested = std::chrono::steady_clock::now();
    }
    // The result is not looked at: after a timeout the caller still gets true and works with what
    // has arrived so far.
    detail::wait_for_flag(request->done, requested);
    return true;
}

} // namespace

std::string AudioDeviceError::display() const {
    return std::string(kind == Kind::SetDefault ? kSetDefaultPrefix : kAudioSystemPrefix) + text;
}

// The first match wins and case matters. A value with both "pci" and "hdmi" in it is therefore
// Pci, and one without any of the four words is Other.
DeviceBus classify_bus(const std::optional<std::string>& value) {
    if (!value) return DeviceBus::Other;
    if (value->find("usb") != std::string::npos) return DeviceBus::Usb;
    if (value->find("bluetooth") != std::string::npos) return DeviceBus::Bluetooth;
    if (value->find("pci") != std::string::npos) return DeviceBus::Pci;
    if (value->find("hdmi") != std::string::npos) return DeviceBus::Hdmi;
    return DeviceBus::Other;
}

DeviceResult<PulseClient> open_pulse_client(const std::string& name) {
    audio_utils::PulseConnection::CreateError error{};
    auto conn = audio_utils::PulseConnection::create(name, &error);
    // The creation error tells which of the two steps failed, the main loop or the context, and
    // selects the text accordingly.
    if (!conn)
        return AudioDeviceError::audio_system(error == audio_utils::PulseConnection::CreateError::mainloop
                                                  ? kMainloopFailed
                                                  : kContextFailed);
    return PulseClient(std::move(*conn));
}

DeviceStatus connect_pulse_client(PulseClient& client) {
    auto& conn = client.connection();
    if (int code = conn.connect(); code != 0)
        return AudioDeviceError::audio_system(std::string(kConnectFailed) +
                                              audio_utils::pa_err_text(code));
    if (int code = conn.start(); code != 0)
        return AudioDeviceError::audio_system(std::string(kStartFailed) +
                                              audio_utils::pa_err_text(code));
    // Polls every 10 ms for up to 2 s. Any outcome other than ready or a timeout counts as a
    // failed connection.
    switch (conn.wait_ready({.limit = 2s, .poll = 10ms})) {
    case WaitOutcome::ready: return std::monostate{};
    case WaitOutcome::timed_out: return AudioDeviceError::audio_system(kConnectionTimeout);
    default: return AudioDeviceError::audio_system(kConnectionFailed);
    }
}

DeviceResult<std::vector<AudioDevice>> list_pulse_devices(PulseClient& client) {
    auto& conn = client.connection();
    auto* cells = conn.keep(std::make_shared<ListCells>());

    if (!ask(conn, cells, std::nullopt, [](pa_context* c, Request* r) {
            return pa_context_get_server_info(c, on_server_info, r);
        }))
        return AudioDeviceError::audio_system(kRequestRefused);
    // Copied under the mutex, because a server info answer that missed its wait could still be
    // writing these names.
    std::optional<std::string> default_sink, default_source;
    {
        std::lock_guard guard(cells->mutex);
        default_sink = cells->default_sink;
        default_source = cells->default_source;
    }
    if (!ask(conn, cells, default_sink, [](pa_context* c, Request* r) {
            return pa_context_get_sink_info_list(c, on_sink_info, r);
        }))
        return AudioDeviceError::audio_system(kRequestRefused);
    if (!ask(conn, cells, default_source, [](pa_context* c, Request* r) {
            return pa_context_get_source_info_list(c, on_source_info, r);
        }))
        return AudioDeviceError::audio_system(kRequestRefused);

    // Needed even after the last question, since a listing that timed out may still be appending.
    // For the same reason the vector is copied and not moved out.
    std::lock_guard guard(cells->mutex);
    return std::vector<AudioDevice>(cells->devices);
}

DeviceResult<std::optional<AudioDevice>> default_input_device() {
    auto client = open_pulse_client(std::string(kDeviceClient));
    if (!client) return qrt::unexpected(client.error());
    if (auto connected = connect_pulse_client(client.value()); !connected) return qrt::unexpected(connected.error());
    auto devices = list_pulse_devices(client.value());
    if (!devices) return qrt::unexpected(devices.error());
    // At most the source named by the server is marked. If that is a monitor it was left out of
    // the list, and the answer is empty rather than an error.
    for (auto& device : devices.value())
        if (device.kind == DeviceKind::Input && device.is_default) return std::optional(device);
    return std::optional<AudioDevice>();
}

} // namespace audio_device
