// AppState: the one record of shared application state, created once at start and reached
// from every thread. Each field has its own lock (or is atomic); no lock covers the whole
// record, and no function here holds two field locks at once.
#pragma once

#include "core/settings.h"
#include "runtime/guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace quelto_audio {
class Recording; // the running recording (recording pipeline)
}

namespace quelto {

using Recording = quelto_audio::Recording;

// A value behind its own mutex (runtime/guarded.h).
using qrt::Guarded;

// The line of the commands that start and stop recordings. A command joins it on the thread
// that receives it, so the line keeps the order in which the page sent them, and waits for its
// turn on whatever thread runs its body; the turn passes on when its Place goes, whether the
// body ran or not. Joining never blocks.
class RecordingTurns {
public:
    class Place {
    public:
        Place() = default; // in no line: wait_turn() returns at once
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { leave(); }

        bool in_line() const noexcept { return m_line != nullptr; }
        // Blocks until every command that joined before this one has left the line.
        void wait_turn();
        // The same, giving up (false) once `stop` is requested or `deadline` has passed.
        bool wait_turn(std::stop_token stop,
                       std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
        // Leaves the line now (as the destructor does).
        void leave() noexcept;

    private:
        friend class RecordingTurns;
        Place(RecordingTurns* line, std::uint64_t number, bool start) : m_line(line), m_number(number), m_start(start) {}
        RecordingTurns* m_line = nullptr;
        std::uint64_t m_number = 0;
        bool m_start = false;
    };

    // `start`: a recording start, which counts as a running recording until its place goes.
    Place join(bool start);
    // A start has joined and not yet left.
    bool start_pending() const noexcept { return m_starts.load() > 0; }
    // `listener` runs on the joining thread whenever a start joins, until the returned guard
    // goes (it never runs after that). It runs under the line's lock, so keep it to a wake-up.
    // Lets watchers sleep while nothing records. The line must outlive the guard.
    [[nodiscard]] std::shared_ptr<void> watch_starts(std::function<void()> listener);

private:
    void leave(std::uint64_t number, bool start) noexcept;

    std::mutex m_mutex;
    std::condition_variable_any m_turn; // waits may end on a stop request
    std::uint64_t m_next = 0;         // the number the next command gets
    std::uint64_t m_serving = 0;      // the number whose turn it is
    std::set<std::uint64_t> m_gone;   // numbers that left before their turn
    std::atomic<int> m_starts{0};
    std::map<std::uint64_t, std::function<void()>> m_start_listeners; // guarded by m_mutex
    std::uint64_t m_next_listener = 0;                                 // guarded by m_mutex
};

struct AppState {
    // Where settings.json lives; none until the setup step stores it, and then nothing is saved.
    Guarded<std::optional<std::filesystem::path>> settings_path;
    Guarded<Settings> settings_state{default_settings()};
    // Held only to put a recording in or take it out, never while one starts or stops.
    Guarded<std::shared_ptr<Recording>> recording_slot;
    // audio_start and audio_stop run in turn through this line.
    RecordingTurns recording_turns;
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
