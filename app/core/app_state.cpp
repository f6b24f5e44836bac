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
