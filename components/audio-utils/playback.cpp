/*
 * Finds an output that opens and keeps silence playing on it until told to stop. The default
 * device comes first, then the other listed outputs, leaving out null and dummy ones. Playback
 * lives on a detached thread that owns the host and the stream, and a channel is its only link to
 * the caller: a message or the loss of the sender ends it.
 */
#include "audio_utils/playback.h"
#include "text/ascii.h"

#include "log/log.h"
#include "runtime/thread.h"

#include <string>

namespace audio_utils {

namespace {

bool names_null_or_dummy(std::string_view label) {
    label = qtext::trim_ascii_blanks(label);
    // Keeps the part before the first colon or comma: "null:X" gives "null" and matches, while
    // "nullable" does not. The comparison is case-sensitive.
    label = label.substr(0, label.find_first_of(":,"));
    return label == "null" || label == "dummy";
}

} // namespace

bool is_null_or_dummy_output(const AlsaDevice& device) {
    if (names_null_or_dummy(device.id())) return true;
    if (const auto& d = device.description()) {
        const std::string_view text = *d;
        const auto nl = text.find('\n');
        if (names_null_or_dummy(text.substr(0, nl))) return true;
        // The text after the first line is tested as one label, so a match there must begin right
        // after the newline, blanks aside.
        if (nl != std::string_view::npos && names_null_or_dummy(text.substr(nl + 1))) return true;
    }
    return false;
}

AlsaResult<std::unique_ptr<OutputStream>> open_default_output(const AlsaHost& host, OutputDataCallback on_data,
                                                              StreamErrorCallback on_error) {
    // Set on both paths before the fallback search, so it can be dereferenced below. The caller
    // learns why the default device failed, not the last candidate.
    std::optional<AlsaError> first_failure;
    if (auto device = host.default_output_device()) {
        auto stream = OutputStream::build_default(*device, on_data, on_error);
        if (stream) return stream;
        first_failure = std::move(stream).error();
    } else {
        first_failure = AlsaError(AlsaError::Kind::device_not_available, "no default output device");
    }
    auto devices = host.output_devices();
    if (!devices) {
        qlog::warn(playback_log_target, playback_list_failed, {{"error", devices.error().text()}});
        return qrt::unexpected(std::move(*first_failure));
    }
    for (const auto& device : *devices) {
        // Outputs without a description are passed over along with the null and dummy ones.
        if (!device.description() || is_null_or_dummy_output(device)) continue;
        if (auto stream = OutputStream::build_default(device, on_data, on_error)) return stream;
    }
    return qrt::unexpected(std::move(*first_failure));
}

void play_on_default_output(qrt::Receiver<std::monostate> stop) {
    auto host = AlsaHost::open();
    if (!host) return;
    // The silent source: the stream's own silence, whatever format and channel count it opened with.
    std::shared_ptr<SampleFormat> format = std::make_shared<SampleFormat>(SampleFormat::F32);
    // The callback gets copied into streams before the format is known. The shared pointer lets
    // each copy see the value stored after opening, and storing it before start() means the stream
    // thread never reads it half-way through a change.
    auto on_data = [format](void* out, std::size_t samples) { fill_silence(*format, out, samples); };
    auto on_error = [](const AlsaError& e) {
        qlog::warn(playback_log_target, playback_stream_error, {{"error", e.text()}});
    };
    auto stream = open_default_output(*host, on_data, on_error);
    if (!stream) return;
    *format = (*stream)->config().format;
    (*stream)->start();
    stop.recv(); // a message or the last sender gone
    (*stream)->stop();
}

SilentPlayback start_silent_playback() {
    // The caller does not wait for the device to open and is not told if that fails.
    auto [tx, rx] = qrt::unbounded_channel<std::monostate>();
    // Unnamed, like the other audio workers.
    qrt::spawn_detached("", [rx = std::move(rx)]() mutable { play_on_default_output(std::move(rx)); });
    return SilentPlayback(std::move(tx));
}

} // namespace audio_utils
