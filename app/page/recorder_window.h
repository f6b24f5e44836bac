// The floating recorder window: app_recorder_open, which opens a recording page of the web
// application in the small always-on-top window labelled "recorder" (or points the existing one
// there), and the floating-recorder loop over the running program's windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/command_answer.h"
#include "core/app_state.h"
#include "core/web_app.h"
#include "detect/detect_state.h"
#include "page/actions.h"
#include "page/recorder_flags.h"
#include "runtime/expected.h"
#include "shell/application.h"

namespace quelto {

class Floater;

inline constexpr std::string_view recorder_title = "Quelto";
inline constexpr int recorder_width = 360, recorder_height = 480;
inline constexpr int recorder_min_width = 300, recorder_min_height = 220;
// From the right and bottom edges of the primary monitor.
inline constexpr int recorder_margin = 16;
inline constexpr std::string_view recordings_prefix = "/recordings/";

// The address when it is a recording page of the web application at `base` (its origin, a path
// under "/recordings/"); else "bad url" or "not a recording page".
qrt::Expected<Url, std::string> recording_page(std::string_view text, const Url& base);

// The recorder's position in logical pixels, for a window anchored bottom-right: the
// bottom-right corner of the monitor's work area (its full area when that is unknown) less the
// window's size and the margin. The window manager keeps the frame inside that corner.
shell::Position recorder_position(const shell::Monitor& monitor);

// The command body, on a task-runtime worker: checks the address, sets the flags, then reuses
// the recorder window (navigating only when it shows another address) or creates it. Null, a
// failure text above, or the shell's text of a failed creation.
CommandAnswer app_recorder_open(const shell::AppHandle& app, RecorderFlags& flags, std::string_view url);

// The window labelled "recorder", built by the assembly with the page's actions and the
// recorder's flags. Any thread.
class RecorderWindow {
public:
    RecorderWindow(PageActions page, std::shared_ptr<RecorderFlags> flags);

    // Closes the window when it exists, marking the close as the program's own
    // (RecorderFlags::closing) first.
    void close() const;

    // Starts the floating-recorder loop over the program's windows and state; it stops and
    // joins when the result goes. `detect` tells whether a meeting application is active.
    std::unique_ptr<Floater> start_floater(std::shared_ptr<const detect::DetectState> detect) const;

private:
    PageActions m_page;
    std::shared_ptr<RecorderFlags> m_flags;
};

} // namespace quelto
