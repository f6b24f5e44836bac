// The recorder loop: the one consumer of a recording's capture stream. It runs on the
// recording's loop thread from the start until the stop flag, the end of the stream or a
// fatal capture error, and gives the recording's report. Its inputs belong to it; the flags
// in LoopShared are shared with the Recording and the tray.
#pragma once

#include "audio_actual/capture_stream.h"
#include "quelto_audio/recorder_state.h"
#include "quelto_audio/recording.h"
#include "quelto_audio/recording_types.h"
#include "runtime/channel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quelto_audio {

namespace detail {
// Flags shared between the loop, the Recording and its readers; each written by one party.
struct LoopShared {
    std::atomic<bool> stop{false};
    std::atomic<bool> mic_trouble{false};
    std::atomic<std::uint64_t> last_heard_ms{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
} // namespace detail

inline constexpr std::chrono::milliseconds recorder_wait{250};
inline constexpr std::chrono::seconds reopen_request_interval{10};

struct RecorderLoopInputs {
    std::shared_ptr<FrameSink> on_frame;
    audio_actual::CaptureHandles capture;
    RecorderSetup setup;
    std::optional<std::filesystem::path> backup_dir;
    std::shared_ptr<detail::LoopShared> shared;
    qrt::Receiver<SpeakerNotice> notices;
};

// Runs until the stop flag is seen, the stream ends or the capture fails for good. An early
// end is logged as an error and raises mic_trouble for the tray.
RecordingReport recorder_loop(RecorderLoopInputs inputs);

} // namespace quelto_audio
