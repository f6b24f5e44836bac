// The stage operations: the screen list and its event, placing a stage window over its
// screen, opening, setting aside and closing stage windows, the watcher's two main-thread
// steps, and forgetting a window that went some other way. Each takes the shell as a
// StageDesk and the registry; none holds a registry lock while it calls the desk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stage/desk.h"
#include "stage/stages.h"
#include "url/url.h"

namespace qstage {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view stage_screens_event = "stage-screens";
inline constexpr std::string_view stage_window_title = "Quelto LED";
inline constexpr std::string_view text_bad_url = "bad url";
inline constexpr std::string_view text_not_led_page = "not an LED page";
inline constexpr std::string_view text_no_such_screen = "no such screen";
inline constexpr std::string_view text_no_such_window = "no such LED window";

// Failures are the texts the page gets.
using Outcome = qrt::Expected<std::monostate, std::string>;

std::vector<StageScreen> stage_screen_list(StageDesk& desk, Stages& stages);
// The list as JSON, to the main window only.
void emit_stage_screens(StageDesk& desk, Stages& stages);

// Leave fullscreen, keep above off, position, size, show, enter fullscreen; in this order.
void place_on_screen(StageDesk& desk, std::string_view label, const StageMonitor& monitor);
void update_keep_awake(Stages& stages);

// Whether `url` is a stage page of the web application at `base`: same tuple origin (default
// ports count; an opaque origin equals nothing) and a path of "/events/" ... "/stage".
bool is_stage_page(const qurl::Url& url, const qurl::Url& base);

// The body of app_stage_open (any thread but the main one: its queries wait for it).
Outcome open_stage_window(StageDesk& desk, Stages& stages, std::string_view key, std::string_view url,
                          const qurl::Url& base);
Outcome set_aside(StageDesk& desk, Stages& stages, std::string_view key);
void close_stage(StageDesk& desk, Stages& stages, std::string_view key);

// The watcher's steps: the current keys (none when the query fails), and the re-placement.
std::vector<std::string> probe_screen_keys(StageDesk& desk);
void reposition_stage_windows(StageDesk& desk, Stages& stages);

// A stage window destroyed other than by close_stage: its entries go, and when there were any
// the keep-awake is re-evaluated and the screen list emitted.
void forget_stage_window(StageDesk& desk, Stages& stages, std::string_view label);

} // namespace qstage
