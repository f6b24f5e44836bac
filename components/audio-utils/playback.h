// Silent playback: keeps an output stream open on the default output, playing silence, for as
// long as its handle asks.
//
// Contract: start_silent_playback() starts one detached thread that opens the output, plays
// silence and waits for the stop; it returns at once. stop() (or destroying the handle) ends the
// playback without waiting for the thread. A playback that cannot open any output ends quietly.
#pragma once

#include "audio_utils/alsa_layer.h"
#include "runtime/channel.h"

#include <memory>
#include <string_view>
#include <variant>

namespace audio_utils {

inline constexpr std::string_view playback_log_target = "audio_utils::playback";
inline constexpr std::string_view playback_list_failed = "error getting list of output devices";
inline constexpr std::string_view playback_stream_error = "audio output stream error";

class SilentPlayback {
public:
    explicit SilentPlayback(qrt::Sender<std::monostate> stop) : m_stop(std::move(stop)) {}
    // Asks the playback to end; does nothing once it has ended.
    void stop() const {
        if (m_stop.valid()) m_stop.send(std::monostate{});
    }

private:
    qrt::Sender<std::monostate> m_stop;
};

SilentPlayback start_silent_playback();

// The thread body: opens the default output, plays silence until a message arrives on `stop` or
// every sender is gone.
void play_on_default_output(qrt::Receiver<std::monostate> stop);

// The default output, else the first listed output that is not a null or dummy device.
AlsaResult<std::unique_ptr<OutputStream>> open_default_output(const AlsaHost& host, OutputDataCallback on_data,
                                                              StreamErrorCallback on_error);

// Whether a device is the null or dummy device (by its PCM name or a label of its description).
bool is_null_or_dummy_output(const AlsaDevice& device);

} // namespace audio_utils
