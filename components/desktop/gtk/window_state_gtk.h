// Keeps the geometry of chosen GtkWindows across runs in the window-state file: a window that
// is tracked gets its saved size, position and maximized state applied, then its geometry is
// followed as it changes; `save` writes what was seen for every window (those closed earlier
// in the run, and those of earlier runs that did not open, keep their last entry).
//
// Main thread only (GTK). A tracked window that outlives the keeper is no longer followed.
#pragma once

#include "desktop/window_state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace desktop {

class WindowStateKeeper {
public:
    // Reads the file now. `keep` decides by label which windows are restored and saved.
    WindowStateKeeper(std::filesystem::path file, std::function<bool(std::string_view label)> keep);
    ~WindowStateKeeper();
    WindowStateKeeper(const WindowStateKeeper&) = delete;
    WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

    // Applies the saved state (best before the window is shown) and follows the window until
    // it is destroyed. A saved position that lies on no monitor is not applied (the size is).
    // Windows whose label `keep` refuses are left alone.
    void track(GtkWindow* window, const std::string& label);

    // Writes the last geometry seen of every window (tracked now or earlier, or read from
    // the file); gives the failure text, or nothing.
    std::optional<std::string> save();

    // What would be written now.
    const WindowStates& states() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace desktop
