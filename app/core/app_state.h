// AppState: the one record of shared application state, created once at start and reached
// from every thread. Each field has its own lock (or is atomic); no lock covers the whole
// record, and no function here holds two field locks at once.
#pragma once

#include "core/settings.h"
#include "recording_turns/recording_turns.h"
#include "runtime/guarded.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace quelto_audio {
class Recording; // the running recording (recording pipeline)
}

namespace quelto {

using Recording = quelto_audio::Recording;

// A value behind its own mutex (runtime/guarded.h).
using qrt::Guarded;

struct AppState {
    // Where settings.json lives; none until the setup step stores it, and then nothing is saved.
    Guarded<std::optional<std::filesystem::path>> settings_path;
    Guarded<Settings> settings_state{default_settings()};
    // Held only to put a recording in or take it out, never while one starts or stops.
    Guarded<std::shared_ptr<Recording>> recording_slot;
    // audio_start and audio_stop run in turn through this line.
    qrec::RecordingTurns recording_turns;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> recording_since;
    std::atomic<bool> degraded_flag{false};

    // Orders whole saves, from the snapshot of the settings to the rename of the file.
    std::mutex save_lock;
    // Set when the loaded file was refused: the first save keeps it as settings.json.bad.
    bool keep_rejected_file = false; // guarded by save_lock
};

// A recording runs, or a start is on its way (it has not answered yet). Never waits for a
// start or a stop.
bool is_recording(AppState& state);

// Loads settings.json at `path` into the state (defaults when missing or refused), then
// stores the path. Nothing is written here.
void load_settings(AppState& state, const std::filesystem::path& path);

// Rewrites settings.json from settings_state: a temporary file in the same folder, flushed to
// disk and renamed over the old one, so a crash leaves the old or the new text, never a
// mixture. Failures are logged. Call with no AppState lock held. False when the file could not
// be written; true when it was, or when no path is stored yet (nothing is to be saved then).
bool save_settings(AppState& state);

} // namespace quelto
