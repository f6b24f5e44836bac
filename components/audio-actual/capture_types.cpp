/*
 * Turns capture lane names and error codes into the text used for display and logs.
 */
#include "audio_actual/capture_types.h"

namespace audio_actual {

std::string_view to_string(CaptureSource source) { return source == CaptureSource::Mic ? "Mic" : "Speaker"; }

std::string CaptureError::text() const {
    switch (m_code) {
    case Code::NoInputDevice: return std::string(texts::no_input_device);
    case Code::MicOpenFailed: return std::string(texts::mic_open_failed);
    case Code::MicStreamSetupFailed: return std::string(texts::mic_stream_setup_failed);
    // The prefix already ends in ": ", so detail "channel closed" gives "microphone capture
    // initialization failed: channel closed"; the fixed-text cases ignore any detail.
    case Code::MicInit: return std::string(texts::mic_init_prefix) + m_detail;
    case Code::SpeakerStreamSetupFailed: return std::string(texts::speaker_stream_setup_failed);
    case Code::SpeakerInit: return std::string(texts::speaker_init_prefix) + m_detail;
    case Code::MicResampleFailed: return std::string(texts::mic_resample_failed);
    case Code::SpeakerResampleFailed: return std::string(texts::speaker_resample_failed);
    case Code::MicStreamEnded: return std::string(texts::mic_stream_ended);
    case Code::SpeakerStreamEnded: return std::string(texts::speaker_stream_ended);
    }
    // Reached only by a value outside the enumerators; a new code without a case would yield empty
    // text.
    return {};
}

} // namespace audio_actual
