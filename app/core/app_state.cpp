#include "core/app_state.h"

#include "log/log.h"
#include "core/names.h"
#include "fsutil/fsutil.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace quelto {
namespace {

namespace fs = std::filesystem;

// Keeps the refused file for the user before the first save replaces it.
void keep_rejected(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    struct stat st {};
    if (in.bad() || ::stat(path.c_str(), &st) != 0) return;
    fs::path bad = path;
    bad += rejected_settings_suffix;
    if (fsutil::write_file_atomically(bad, text.str(), st.st_mode & 07777)) return;
    qlog::warn(target_state, msg_settings_rejected, {{"file", bad.string()}});
}

} // namespace

bool is_recording(AppState& state) {
    return state.recording_turns.start_pending() || state.recording_slot.lock()->get() != nullptr;
}

RecordingTurns::Place RecordingTurns::join(bool start) {
    std::lock_guard lock(m_mutex);
    if (start) {
        ++m_starts;
        for (const auto& [id, listener] : m_start_listeners) listener();
    }
    return Place(this, m_next++, start);
}

std::shared_ptr<void> RecordingTurns::watch_starts(std::function<void()> listener) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next_listener++;
    m_start_listeners.emplace(id, std::move(listener));
    return std::shared_ptr<void>(this, [id](RecordingTurns* line) {
        std::lock_guard lock(line->m_mutex);
        line->m_start_listeners.erase(id);
    });
}

void RecordingTurns::leave(std::uint64_t number, bool start) noexcept {
    {
        std::lock_guard lock(m_mutex);
        if (start) --m_starts;
        if (number != m_serving) {
            m_gone.insert(number); // the turn skips it when it comes
            return;
        }
        ++m_serving;
        for (auto it = m_gone.begin(); it != m_gone.end() && *it == m_serving; it = m_gone.erase(it)) ++m_serving;
    }
    m_turn.notify_all();
}

RecordingTurns::Place::Place(Place&& other) noexcept
    : m_line(std::exchange(other.m_line, nullptr)), m_number(other.m_number), m_start(other.m_start) {}

RecordingTurns::Place& RecordingTurns::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave();
        m_line = std::exchange(other.m_line, nullptr);
        m_number = other.m_number;
        m_start = other.m_start;
    }
    return *this;
}

void RecordingTurns::Place::wait_turn() {
    if (!m_line) return;
    std::unique_lock lock(m_line->m_mutex);
    m_line->m_turn.wait(lock, [&] { return m_line->m_serving == m_number; });
}

bool RecordingTurns::Place::wait_turn(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    if (!m_line) return true;
    std::unique_lock lock(m_line->m_mutex);
    return m_line->m_turn.wait_until(lock, stop, deadline, [&] { return m_line->m_serving == m_number; });
}

void RecordingTurns::Place::leave() noexcept {
    if (auto* line = std::exchange(m_line, nullptr)) line->leave(m_number, m_start);
}

void load_settings(AppState& state, const fs::path& path) {
    // A save killed between writing its temporary file and renaming it leaves the file behind;
    // it is never read, so it goes before anything else.
    if (auto leftover = fsutil::remove_leftover_temporary(path))
        qlog::info(target_state, msg_settings_leftover_removed, {{"file", leftover->string()}});
    LoadedSettings loaded = read_settings_file(path);
    state.settings_state.set(std::move(loaded.settings));
    state.settings_path.set(path);
    std::lock_guard save(state.save_lock);
    state.keep_rejected_file = loaded.rejected;
}

bool save_settings(AppState& state) {
    std::lock_guard save(state.save_lock);
    auto path = state.settings_path.copy();
    if (!path) return true;
    std::string text = serialize_settings(*state.settings_state.lock());
    std::error_code ec;
    if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
    if (state.keep_rejected_file) {
        keep_rejected(*path);
        state.keep_rejected_file = false;
    }
    // A symlinked settings file (kept with dotfiles) stays a symlink: its target is replaced.
    if (auto error = fsutil::write_file_atomically(*path, text, 0666)) {
        qlog::warn(target_state, msg_settings_not_saved, {{"error", error.message()}});
        return false;
    }
    return true;
}

} // namespace quelto
