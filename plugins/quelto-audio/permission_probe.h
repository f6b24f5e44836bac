// The permission probe: runs the program's own executable with "--quelto-permission-status"
// and reads the three permission words it prints. Blocking; call it from a worker thread.
// Each call runs its own child and keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quelto_audio {

enum class PermissionState : std::uint8_t { granted = 0, denied = 1, not_asked = 2, unknown = 3 };

// "granted", "denied", "not_asked" or "unknown"; also the state's form on the page.
std::string_view permission_word(PermissionState state);

struct PermissionStates {
    PermissionState microphone = PermissionState::granted;
    PermissionState system_audio = PermissionState::granted;
    PermissionState accessibility = PermissionState::granted;

    friend bool operator==(const PermissionStates&, const PermissionStates&) = default;
};

// How long the child may take before it is killed and the fallback is used.
inline constexpr std::chrono::seconds permission_probe_limit{5};

// Runs /proc/self/exe in probe mode. Never fails: any failure gives all three granted.
PermissionStates read_permission_status();

// The same with another executable, which gets the probe argument alone.
PermissionStates read_permission_status(const std::filesystem::path& executable,
                                        std::chrono::milliseconds limit = permission_probe_limit);

} // namespace quelto_audio
