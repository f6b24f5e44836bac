// Bluetooth input hand-off: recognises a default-input change that a capture caused itself,
// and puts the previous default source back when the capture lets go of the device.
//
// Contract: a creator makes a HandoffWatcher, registers it with add_handoff_watcher and keeps
// a BluetoothHandoff (holding the watcher and the previous default source) for as long as the
// capture uses the device. The restore runs on whichever thread releases the last reference to
// the BluetoothHandoff and blocks it (at most a few seconds). is_own_bluetooth_handoff may run
// on any normal thread; concurrent callers run one after another.
#pragma once

#include "audio_device/audio_device.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_device {

struct HandoffWatcher {
    HandoffWatcher(std::string name, std::string description,
                   std::optional<std::vector<std::string>> accepted = std::nullopt)
        : input_name(std::move(name)), input_description(std::move(description)),
          accepted_names(std::move(accepted)) {}

    const std::string input_name;
    const std::string input_description;
    std::mutex mutex;
    std::optional<std::vector<std::string>> accepted_names; // guarded by mutex
    std::atomic<bool> still_ours{true};                      // only ever goes to false
};

// Releasing the last reference restores `restore_to` as the default source while the watcher
// still matches the current default input.
class BluetoothHandoff {
public:
    BluetoothHandoff(std::optional<std::string> restore_to, std::shared_ptr<HandoffWatcher> watcher)
        : m_restore_to(std::move(restore_to)), m_watcher(std::move(watcher)) {}
    ~BluetoothHandoff();
    BluetoothHandoff(const BluetoothHandoff&) = delete;
    BluetoothHandoff& operator=(const BluetoothHandoff&) = delete;

private:
    std::optional<std::string> m_restore_to;
    std::shared_ptr<HandoffWatcher> m_watcher;
};

// Adds a weak reference to the process-wide list of watchers.
void add_handoff_watcher(const std::shared_ptr<HandoffWatcher>& watcher);

// Whether the current default input is still the one a live capture set. Without live
// watchers it answers false without contacting the server.
bool is_own_bluetooth_handoff();

// The watcher's answer for the current default input; clears still_ours when it no longer
// matches (no current input leaves it unchanged).
bool still_matches(HandoffWatcher& watcher, const std::optional<AudioDevice>& current);

// Comparison form of a Bluetooth description: lower-cased, without a hands-free suffix.
std::string normalize_bluetooth_name(std::string_view text);

// Puts `restore_to` back as the default source when the watcher still matches. Runs from
// ~BluetoothHandoff; failures are logged ("bluetooth_input_restore_default_failed").
void restore_default_source(std::optional<std::string>& restore_to,
                            const std::shared_ptr<HandoffWatcher>& watcher);

} // namespace audio_device
