/*
 * Feeds the shared PulseAudio record body with a source chosen at run time.
 */
#include "audio_speaker/pulse_monitor.h"

#include "audio_speaker/sink_choice.h"

namespace audio_actual {

std::optional<std::string> resolve_monitor_source(audio_utils::PulseConnection& conn,
                                                  const std::atomic<bool>& keep_running, qrt::Instant deadline) {
    // Both questions share one deadline, so time spent on the first is lost to the second.
    const SinkQueryBounds bounds{deadline, [&keep_running] { return !keep_running.load(); }};
    if (auto sink = follow_active_sink(conn, bounds)) return sink->monitor_source;
    // A default sink "sink_a" gives "sink_a.monitor".
    if (auto name = query_default_sink_name(conn, bounds)) return *name + std::string(monitor_suffix);
    return std::nullopt;
}

void pulse_monitor_thread(PulseRecordLink link, qrt::Instant deadline) {
    // Taken before `link` is moved away below; the lambda's copy keeps the flag alive.
    auto keep_running = link.keep_running;
    PulseRecordRole role{std::string(speaker_pulse_client_name),
                         [keep_running, deadline](audio_utils::PulseConnection& conn) {
                             return resolve_monitor_source(conn, *keep_running, deadline);
                         },
                         ev_speaker_thread_failed, pulse_record_target};
    run_pulse_record(role, std::move(link));
}

} // namespace audio_actual
