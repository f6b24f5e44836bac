// What the stage operations need of the windowing shell, as an interface, so that they can be
// driven by the real shell in the program and by a recording fake in tests. Queries may be
// made from any thread (the shell answers them on its main thread); window requests are
// carried out in the order they are made and their failures are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"
#include "stage/screens.h"

namespace qstage {

struct WindowRequest {
    enum class Kind { leave_fullscreen, enter_fullscreen, keep_above, position, size, show, hide, focus, destroy };
    Kind kind;
    int a = 0; // x or width (logical); 1 for keep above on
    int b = 0; // y or height (logical)
};

// A new stage window: undecorated, out of the taskbar and the pager, unfocused, at `geometry`.
struct StageWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    LogicalRect geometry;
};

class StageDesk {
public:
    virtual ~StageDesk() = default;
    // The monitors, or the text of why they cannot be listed.
    virtual qrt::Expected<std::vector<StageMonitor>, std::string> monitors() = 0;
    virtual std::optional<StageMonitor> primary_monitor() = 0;
    // The monitor holding the window of `label`; nothing without the window or an answer.
    virtual std::optional<StageMonitor> window_monitor(std::string_view label) = 0;
    virtual bool has_window(std::string_view label) = 0;
    // The address the window's page shows; nothing without an answer.
    virtual std::optional<std::string> window_url(std::string_view label) = 0;
    virtual void navigate(std::string_view label, const std::string& url) = 0;
    // The build error's text, or nothing when the window was made.
    virtual std::optional<std::string> create_window(const StageWindowSpec& spec) = 0;
    virtual void request(std::string_view label, WindowRequest request) = 0;
    // Emits an event with a JSON payload to the window of `label`; failures are dropped.
    virtual void emit(std::string_view label, std::string_view event, const std::string& payload) = 0;
};

} // namespace qstage
