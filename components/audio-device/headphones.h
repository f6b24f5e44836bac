// Whether the default output is a headphone or headset, from the active port of the
// default sink.
#pragma once

#include <pulse/introspect.h>

#include <optional>
#include <string_view>

namespace audio_device {

// Port name rule: lower-cased, it contains "headphone" or "headset".
bool is_headphone_port_name(std::string_view port_name);

// The active port of a sink: true (headphone-like), false (another port), or nothing when
// there is no active port or it has no name.
std::optional<bool> classify_active_port(const pa_sink_info& sink);

// What the check answers for one sink: true, or nothing (never false).
std::optional<bool> headphone_answer(const pa_sink_info& sink);

// Asks the server over a connection of its own (at most about 3 s) and closes it before
// returning. Never fails: every failure gives no answer. Any normal thread, including
// another connection's loop thread.
std::optional<bool> check_headphones();

} // namespace audio_device
