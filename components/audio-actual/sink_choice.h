// Sink choice: which sink the system-audio lane records. The sink other programs play to now,
// the server's default sink when it is one of them.
//
// Contract:
// - Both questions run on a PulseAudio connection whose context is ready, on a thread other
//   than the connection's loop thread. The loop lock is held only while a request is made; the
//   reply callbacks only push into a channel that the caller reads with deadlines.
// - Nothing is an error: a slow or silent server yields fewer sinks, or none. Each list wait
//   ends after 2 s; `SinkQueryBounds` can end every wait earlier (a starter that gave up).
// - Every call builds its lists afresh; nothing survives it. A reply that comes after the
//   caller stopped waiting is discarded.
#pragma once

#include "audio_utils/pulse.h"
#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_actual {

inline constexpr std::string_view speaker_log_target = "audio_actual::speaker::linux";
inline constexpr std::string_view ev_following_active_sink = "speaker_capture_following_active_sink";
inline constexpr std::string_view monitor_suffix = ".monitor";
inline constexpr std::string_view process_id_property = "application.process.id";
inline constexpr std::chrono::seconds sink_reply_limit{2};

struct SinkCandidate {
    std::string name;
    std::string monitor_source; // the server's monitor source, else name + ".monitor"
    std::uint32_t index = 0;

    friend bool operator==(const SinkCandidate&, const SinkCandidate&) = default;
};

// Where a caller cuts the waits short: at `give_up_at`, or as soon as `stop` says so.
struct SinkQueryBounds {
    qrt::Instant give_up_at = qrt::never;
    std::function<bool()> stop = {};
};

// This process's id in decimal, as sink inputs carry it.
std::string own_process_id();

// Whether a sink input makes its sink a candidate: not corked, and not one of our own.
bool sink_input_counts(const std::optional<std::string>& process_id, bool corked, std::string_view own_pid);

// The choice over fetched lists: the sinks in server order, the sink indexes that other
// programs play to (duplicates allowed), the default sink's name. `followed` tells whether the
// choice is a non-default sink (the caller logs that).
std::optional<SinkCandidate> choose_active_sink(const std::vector<SinkCandidate>& sinks,
                                                const std::vector<std::uint32_t>& playing,
                                                const std::optional<std::string>& default_sink,
                                                bool* followed = nullptr);

// Asks the server for its sinks, its playing sink inputs and its default sink, then chooses.
// Logs "speaker_capture_following_active_sink" when it follows a sink that is not the default.
std::optional<SinkCandidate> follow_active_sink(audio_utils::PulseConnection& conn,
                                                const SinkQueryBounds& bounds = {});

// The server's default sink name; nothing when it names none or does not answer in 2 s.
std::optional<std::string> query_default_sink_name(audio_utils::PulseConnection& conn,
                                                   const SinkQueryBounds& bounds = {});

} // namespace audio_actual
