/*
 * Keeps a process-wide list of hand-off watchers and compares them with the server's current
 * default input. A capture's watcher decides two things: whether a change of the default input
 * counts as the capture's own, and whether the previous default source is put back when the
 * hand-off object is destroyed. Both paths query the server first and then ask still_matches,
 * which can clear a watcher's flag for good. The restore opens a connection of its own to set the
 * source.
 */
#include "audio_device/bluetooth_handoff.h"

#include "audio_device/detail/text.h"
#include "audio_device/detail/wait.h"
#include "log/log.h"
#include "audio_device/names.h"
#include "runtime/callback.h"
#include "runtime/expected.h"
#include "text/white_space.h"

#include <algorithm>
#include <array>

namespace audio_device {

namespace {

using namespace names;

// The mutex guards the list. Weak references leave the lifetime of a watcher with its capture;
// dead entries are removed on the next query.
struct Handoffs {
    std::mutex mutex;
    std::vector<std::weak_ptr<HandoffWatcher>> watchers;
};

Handoffs& bluetooth_handoffs() {
    static Handoffs handoffs;
    return handoffs;
}

// A failed query and a server without a listed default both become an empty result, which
// still_matches takes as no evidence and leaves its flag alone.
std::optional<AudioDevice> current_default_input() {
    auto current = default_input_device();
    if (!current) return std::nullopt;
    return current.value();
}

struct SetDefaultCells {
    std::atomic<bool> success{false};
    std::atomic<bool> done{false};
};

void on_set_default(pa_context*, int success, void* userdata) {
    qrt::guarded("bluetooth hand-off: set default source", [&] {
        auto* cells = static_cast<SetDefaultCells*>(userdata);
        // The result is stored before done, so a waiter that has seen done also reads the final
        // result.
        cells->success = success != 0;
        cells->done = true;
    });
}

DeviceStatus set_default_source(const std::string& name) {
    auto client = open_pulse_client(std::string(kDeviceClient));
    if (!client) return qrt::unexpected(client.error());
    if (auto connected = connect_pulse_client(client.value()); !connected) return qrt::unexpected(connected.error());
    auto& conn = client.value().connection();
    // The connection keeps the cells alive, because the callback can still arrive after the wait
    // has given up.
    auto* cells = conn.keep(std::make_shared<SetDefaultCells>());
    std::chrono::steady_clock::time_point requested;
    {
        auto guard = conn.lock();
        audio_utils::OperationPtr op(
            pa_context_set_default_source(conn.context(), name.c_str(), on_set_default, cells));
        if (!op) return AudioDeviceError::set_default(std::string(kSetDefaultSourceFailed) + name);
        requested = std::chrono::steady_clock::now();
    }
    detail::wait_for_flag(cells->done, requested);
    // The cell starts as false, so an answer that did not arrive within the wait is reported as a
    // failure, just like a refusal.
    if (!cells->success)
        return AudioDeviceError::set_default(std::string(kSetDefaultSourceFailed) + name);
    return std::monostate{};
}

} // namespace

void add_handoff_watcher(const std::shared_ptr<HandoffWatcher>& watcher) {
    auto& handoffs = bluetooth_handoffs();
    std::lock_guard guard(handoffs.mutex);
    handoffs.watchers.push_back(watcher);
}

bool is_own_bluetooth_handoff() {
    auto& handoffs = bluetooth_handoffs();
    std::lock_guard guard(handoffs.mutex);
    auto& list = handoffs.watchers;
    // Pruning comes first so that an empty list can answer without a round trip to the server.
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    if (list.empty()) return false;

    // The list stays locked during this query, so adding a watcher waits until it is finished.
    const auto current = current_default_input();
    bool own = false;
    for (auto it = list.begin(); it != list.end();) {
        auto watcher = it->lock();
        if (!watcher) {
            it = list.erase(it);
            continue;
        }
        // Every live watcher is asked: asking may clear its flag.
        own = still_matches(*watcher, current) || own;
        ++it;
    }
    return own;
}

bool still_matches(HandoffWatcher& watcher, const std::optional<AudioDevice>& current) {
    if (!current) return false;
    std::lock_guard guard(watcher.mutex);
    // A list of accepted names replaces the other rules entirely. Without one, the device must be
    // a Bluetooth input that matches by name or by normalized description: "Buds Hands-Free" and
    // "Buds" both become "buds" and match.
    if (watcher.accepted_names) {
        const auto& names = *watcher.accepted_names;
        if (std::find(names.begin(), names.end(), current->name) == names.end())
            watcher.still_ours = false;
    } else if (current->kind != DeviceKind::Input || current->bus != DeviceBus::Bluetooth) {
        watcher.still_ours = false;
    } else if (current->name != watcher.input_name &&
               normalize_bluetooth_name(watcher.input_description) !=
                   normalize_bluetooth_name(current->description)) {
        watcher.still_ours = false;
    }
    return watcher.still_ours.load();
}

// Removes one suffix at most, and only at the end: "Buds Pro Hands-Free AG Audio" gives "buds
// pro". The suffixes start with a space, so a text that is just "hands-free" stays whole.
std::string normalize_bluetooth_name(std::string_view text) {
    static constexpr std::array<std::string_view, 4> suffixes = {
        " hands-free ag audio", " hands-free", " handsfree", " hands free"};
    std::string lowered = detail::unicode_lower(text);
    for (auto suffix : suffixes) {
        if (lowered.size() >= suffix.size() &&
            std::string_view(lowered).substr(lowered.size() - suffix.size()) == suffix) {
            return std::string(qtext::trim_white_space(
                std::string_view(lowered).substr(0, lowered.size() - suffix.size())));
        }
    }
    return lowered;
}

void restore_default_source(std::optional<std::string>& restore_to,
                            const std::shared_ptr<HandoffWatcher>& watcher) {
    if (!restore_to) return;
    const auto current = current_default_input();
    const std::string name = std::move(*restore_to);
    // A moved-from optional still counts as filled, so it is emptied here; a second call then
    // returns at once.
    restore_to.reset();
    if (!watcher || !still_matches(*watcher, current)) return;
    if (auto result = set_default_source(name); !result)
        qlog::warn(kTarget, kRestoreFailed,
                   {{"error", result.error().display()}, {"device_id", name}});
}

// Members outlive the destructor's body, so the watcher stays valid during the server calls.
BluetoothHandoff::~BluetoothHandoff() { restore_default_source(m_restore_to, m_watcher); }

} // namespace audio_device
