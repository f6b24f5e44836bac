/*
 * Consumes a recording's capture stream one message at a time. Frames pass through the recorder
 * state and their payload goes to the sink; lane messages keep the list of failed lanes up to
 * date. Before waiting for a message, a turn checks the stop flag, handles queued notices and
 * refreshes the trouble flag, so the bounded wait also limits how late these are seen. At the end
 * the state is finished first, then the capture is dropped, then the sink.
 */
#include "quelto_audio/recorder_loop.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelto_audio {
namespace {

using audio_actual::CaptureSource;

// An empty list gives "[]", which the trouble log shows when a silent microphone is the only
// cause.
std::string lanes_text(const std::vector<CaptureSource>& lanes) {
    std::string text = "[";
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (i > 0) text += ", ";
        text += audio_actual::to_string(lanes[i]);
    }
    return text + "]";
}

// The span borrows the slice's samples, so the slice must outlive it. A null slice gives an empty
// span.
std::span<const float> view(const audio_actual::SampleSlice& slice) {
    if (!slice) return {};
    return std::span<const float>(slice->data(), slice->size());
}

class Loop {
public:
    // The device name is copied before the setup is moved into the state; members initialize in
    // declaration order, so m_mic_device must stay declared ahead of m_state.
    explicit Loop(RecorderLoopInputs inputs)
        : m_sink(std::move(inputs.on_frame)), m_capture(std::move(inputs.capture)),
          m_mic_device(inputs.setup.mic_device), m_state(std::move(inputs.setup)),
          m_backup_dir(std::move(inputs.backup_dir)), m_shared(std::move(inputs.shared)),
          m_notices(std::move(inputs.notices)), m_last_reopen_request(qrt::steady().now()) {}

    RecordingReport run() {
        while (turn()) {
        }
        m_failed.clear();
        RecordingReport report = m_state.finish(std::move(m_backup_dir), m_end_error);
        // Set only when the stream ended or the capture failed for good; a requested stop leaves
        // it empty.
        if (m_end_error) {
            // The recording stays in its slot; the page learns the reason at audio_stop.
            qlog::error(log_target, msg_loop_ended_early, {{"error", *m_end_error}});
            m_shared->mic_trouble.store(true);
        }
        // Dropping the stream cancels the capture and joins its threads.
        m_capture = {};
        m_sink.reset();
        return report;
    }

private:
    bool mic_failed() const {
        return std::find(m_failed.begin(), m_failed.end(), CaptureSource::Mic) != m_failed.end();
    }

    // One turn; false when the loop ends.
    bool turn() {
        // Seen at the latest after one stream wait of 250 ms plus the turn's own work.
        if (m_shared->stop.load()) return false;

        // Done ahead of the wait, so a changed output already applies to the next frame.
        drain_notices();
        update_trouble();

        const qrt::Instant now = qrt::steady().now();
        // The interval runs from the last request, or from the loop's creation, not from the
        // failure. A lane failing 4 s after creation waits about 6 s more; one failing after 12 s
        // is asked for on the next turn.
        if (!m_failed.empty() && now - m_last_reopen_request >= reopen_request_interval) {
            m_last_reopen_request = now;
            qlog::info(log_target, msg_reopen_failed_channels, {{"channels", lanes_text(m_failed)}});
            if (m_capture.reopen) m_capture.reopen(m_mic_device, false);
        }

        auto item = m_capture.stream->next_until(qrt::steady().now() + recorder_wait);
        if (!item) {
            // A timeout is no end; it lets the next turn look at the flag and the notices again.
            // Other receive errors count as the stream's end.
            if (item.error() == qrt::RecvError::timeout) return true;
            m_end_error = std::string(text_capture_stream_ended);
            return false;
        }
        // The message type picks the handle overload; only the one for a fatal error returns
        // false.
        return std::visit([this](auto& message) { return handle(message); }, *item);
    }

    // Raises the tray's flag while a lane is failed or reopening (or the microphone is stuck
    // silent) and logs when it goes up and how long it stayed.
    void update_trouble() {
        const bool trouble = m_state.trouble(!m_failed.empty());
        m_shared->mic_trouble.store(trouble);
        // m_trouble_since holds a value exactly while trouble is up, so equality means no change
        // and nothing is logged again.
        if (trouble == m_trouble_since.has_value()) return;
        const qrt::Instant now = qrt::steady().now();
        if (trouble) {
            m_trouble_since = now;
            qlog::warn(log_target, msg_trouble_raised,
                       {{"channels", lanes_text(m_failed)}, {"mic_silent", m_state.mic_silent()}});
        } else {
            qlog::info(log_target, msg_trouble_cleared,
                       {{"seconds", std::chrono::duration<double>(now - *m_trouble_since).count()}});
            m_trouble_since.reset();
        }
    }

    void drain_notices() {
        if (!m_notices.valid()) return;
        for (;;) {
            auto notice = m_notices.try_recv();
            if (!notice) return; // empty or closed
            const bool echo = m_state.notice(*notice);
            // Each notice asks for a system-audio reopen; the flag says whether the capture should
            // run its own canceller.
            if (m_capture.reopen_system_audio) m_capture.reopen_system_audio(echo);
        }
    }

    bool handle(audio_actual::AudioFrame& frame) {
        RecorderState::Frame view_frame{view(frame.mic), view(frame.speaker), std::nullopt};
        // Without an extra lane the field stays absent, which the state treats differently from a
        // present but empty lane.
        if (frame.extra) view_frame.dtln = view(frame.extra);
        RecorderState::Outcome outcome = frame.filler ? m_state.filler_frame(view_frame)
                                                      : m_state.live_frame(view_frame, mic_failed());
        if (outcome.speaker_heard) m_shared->last_heard_ms.store(unix_millis_now());
        // Sent at once and with the force flag, without touching the timer of the ordinary
        // requests.
        if (outcome.mic_stuck && m_capture.reopen) m_capture.reopen(m_mic_device, true);
        m_sink->send(std::move(outcome.payload));
        return true;
    }

    bool handle(audio_actual::LaneOpened& opened) {
        // The reset comes even if the lane was not listed as failed, as can happen after a forced
        // reopen.
        m_state.lane_reopened();
        auto it = std::find(m_failed.begin(), m_failed.end(), opened.source);
        if (it != m_failed.end()) {
            qlog::info(log_target, msg_channel_reopened,
                       {{"channel", audio_actual::to_string(opened.source)},
                        {"device", opened.device.value_or("")}});
            m_failed.erase(it);
        }
        return true;
    }

    bool handle(audio_actual::LaneFailed& failed) {
        qlog::warn(log_target, msg_channel_failed,
                   {{"channel", audio_actual::to_string(failed.source)}, {"error", failed.error.text()}});
        // Keeps a source listed once, so erasing a single entry is enough when its lane reopens.
        if (std::find(m_failed.begin(), m_failed.end(), failed.source) == m_failed.end())
            m_failed.push_back(failed.source);
        return true;
    }

    bool handle(audio_actual::CaptureFatal& fatal) {
        m_end_error = fatal.error.text();
        return false;
    }

    std::shared_ptr<FrameSink> m_sink;
    audio_actual::CaptureHandles m_capture;
    std::optional<std::string> m_mic_device;
    RecorderState m_state;
    std::optional<std::filesystem::path> m_backup_dir;
    std::shared_ptr<detail::LoopShared> m_shared;
    qrt::Receiver<SpeakerNotice> m_notices;
    std::optional<std::string> m_end_error;
    std::vector<CaptureSource> m_failed;
    qrt::Instant m_last_reopen_request;
    std::optional<qrt::Instant> m_trouble_since;
};

} // namespace

RecordingReport recorder_loop(RecorderLoopInputs inputs) {
    Loop loop(std::move(inputs));
    return loop.run();
}

} // namespace quelto_audio
