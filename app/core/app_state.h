// AppState: the one record of shared application state, created once at start and reached
// from every thread. Each field has its own lock (or is atomic); no lock covers the whole
// record, and no function here holds two field locks at once.
#pragma once

#include "core/settings.h"
#include "runtime/guarded.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace quelto {

// A value behind its own mutex (runtime/guarded.h).
using qrt::Guarded;

struct AppState {
    // Where settings.json lives; none until the setup step stores it, and then nothing is saved.
    Guarded<std::optional<std::filesystem::path>> settings_path;
    Guarded<Settings> settings_state{default_settings()};
    std::atomic<bool> degraded_flag{false};

    // Orders whole saves, from the snapshot of the settings to the rename of the file.
    std::mutex save_lock;
    // Set when the loaded file was refused: the first save keeps it as settings.json.bad.
    bool keep_rejected_file = false; // guarded by save_lock
};

// Loads settings.json at `path` into the state (defaults when missing or refused), then
// stores the path. Nothing is written here.
void load_settings(AppState& state, const std::filesystem::path& path);

// Rewrites settings.json from settings_state: a temporary file in the same folder, flushed to
// disk and renamed over the old one, so a crash leaves the old or the new text, never a
// mixture. Failures are logged. Call with no AppState lock held. False when the file could not
// be written; true when it was, or when no path is stored yet (nothing is to be saved then).
bool save_settings(AppState& state);

} // namespace quelto
