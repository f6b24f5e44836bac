/*
 * Turns a frame's raw microphone and speaker samples into the page's payload, choosing the best
 * available microphone signal and gating it where echo is being cancelled. The same processed
 * samples go to the backups. Live and filler frames share this path and differ only in the silence
 * watch. Notices and reopened lanes reset the engine between frames, and finishing releases engine
 * and backups, so it belongs last.
 */
#include "quelto_audio/recorder_state.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"

#include <algorithm>

namespace quelto_audio {
namespace {

std::string_view headphone_text(std::optional<bool> headphone) {
    if (!headphone) return "none";
    return *headphone ? "true" : "false";
}

} // namespace

RecorderState::RecorderState(RecorderSetup setup)
    : m_config(setup.config), m_echo_control(setup.echo_control), m_headphone(setup.headphone),
      m_engine(std::move(setup.engine)), m_backups(std::move(setup.backups)),
      m_mic_device(std::move(setup.mic_device)), m_gate(setup.config) {}

RecorderState::Outcome RecorderState::live_frame(const Frame& frame, bool mic_lane_failed) {
    bool stuck = false;
    // The short circuit matters: while the lane is failed the watch neither counts nor arms.
    if (!mic_lane_failed && m_silence.observe(frame.raw)) {
        stuck = true;
        qlog::warn(log_target, msg_mic_stuck, {{"device", m_mic_device.value_or("default")}});
    }
    Outcome outcome = process(frame);
    outcome.mic_stuck = stuck;
    return outcome;
}

RecorderState::Outcome RecorderState::filler_frame(const Frame& frame) { return process(frame); }

RecorderState::Outcome RecorderState::process(const Frame& frame) {
    Outcome outcome;
    outcome.speaker_heard = speaker_heard(frame.speaker);

    std::vector<float> processed;
    bool from_canceller = true;
    // The engine comes first, then the capture's own lane, then the raw microphone. Unknown
    // headphones still count as cancelling; only a definite true turns it off.
    if (cancelling() && m_engine) {
        processed = m_engine->process(frame.raw, frame.speaker);
    } else if (frame.dtln) {
        processed.assign(frame.dtln->begin(), frame.dtln->end());
    } else {
        processed.assign(frame.raw.begin(), frame.raw.end());
        from_canceller = false;
    }

    if (cancelling() && from_canceller)
        m_gate.process(processed, frame.raw, frame.speaker); // no-op when a slice is empty

    // The payload stops at the shorter side: 1920 processed and 1600 speaker samples give 1600
    // pairs, 6400 bytes, and the count grows by 1600.
    const std::size_t m = std::min(processed.size(), frame.speaker.size());
    outcome.payload = interleave_pcm16(processed, frame.speaker, m_interleave);
    if (m_backups) {
        if (auto error = m_backups->write(frame.raw, processed, frame.speaker)) {
            qlog::warn(log_target, msg_backup_write_failed, {{"error", *error}});
            // One write error ends the backups for the rest of the recording, while payloads go
            // on.
            m_backups.reset(); // each writer finishes its file as far as it can
        }
    }
    m_samples_out += m;
    return outcome;
}

bool RecorderState::notice(const SpeakerNotice& notice) {
    bool echo = false;
    if (const auto* changed = std::get_if<OutputChanged>(&notice)) {
        // Stored before cancelling() is asked, so the answer fits the new output.
        m_headphone = changed->headphone;
        const bool active = cancelling();
        qlog::info(log_target, msg_new_default_output,
                   {{"headphone", headphone_text(changed->headphone)}, {"echo_control", active}});
        echo = active && !m_engine;
    } else {
        qlog::info(log_target, msg_reopening_system_audio);
        echo = cancelling() && !m_engine;
    }
    // The echo history learned on the old output would not fit the new one.
    if (m_engine) m_engine->reset();
    return echo;
}

void RecorderState::lane_reopened() {
    if (m_engine) m_engine->reset();
}

RecordingReport RecorderState::finish(std::optional<std::filesystem::path> backup_dir,
                                      std::optional<std::string> error) {
    if (m_backups) {
        m_backups->finalize();
        m_backups.reset();
    }
    m_engine.reset();
    RecordingReport report;
    report.backup_dir = std::move(backup_dir);
    report.error = std::move(error);
    // The counter holds sample pairs, not bytes or single samples, so dividing by the rate gives
    // seconds.
    report.seconds = static_cast<double>(m_samples_out) / static_cast<double>(recording_sample_rate);
    report.frames_total = m_gate.frames_total();
    report.frames_gated = m_gate.frames_gated();
    return report;
}

} // namespace quelto_audio
