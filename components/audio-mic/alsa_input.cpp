/*
 * Runs an ALSA microphone on a worker thread: it builds the input stream, reports the outcome to
 * the starter, then sleeps until told to stop. Samples do not pass through the worker: the
 * stream's data callback converts them to f32 and writes them into the ring through a shared
 * writer. On a stream error, a failed build or a stop, the shared signals are marked dead and the
 * reader is woken.
 */
#include "audio_mic/alsa_input.h"

#include "log/log.h"
#include "audio_mic/mic_start.h"

#include <span>

namespace audio_actual {

namespace {

// Convert is a template argument, so the format is chosen once, when the stream is built, and not
// in each callback. `samples` counts elements of S, not bytes. The lambda shares ownership of the
// writer and so keeps it alive as long as the callback exists.
template <class S, float (*Convert)(S) noexcept>
audio_utils::InputDataCallback typed_callback(std::shared_ptr<RtRingWriter> writer) {
    return [writer = std::move(writer)](const void* data, std::size_t samples) {
        writer->write_frames(std::span<const S>(static_cast<const S*>(data), samples), Convert);
    };
}

// The flag is cleared before the wake-up, so that a reader woken by it already sees the end. It
// may run twice, from the error callback and later from the worker.
void end_capture(RingSignals& signals) {
    signals.alive.store(false);
    signals.reader_waker.notify();
}

} // namespace

audio_utils::InputDataCallback mic_data_callback(MicSampleFormat format, std::shared_ptr<RtRingWriter> writer) {
    switch (format) {
    case MicSampleFormat::I8: return typed_callback<std::int8_t, i8_to_f32>(std::move(writer));
    case MicSampleFormat::I16: return typed_callback<std::int16_t, i16_to_f32>(std::move(writer));
    case MicSampleFormat::I32: return typed_callback<std::int32_t, i32_to_f32>(std::move(writer));
    case MicSampleFormat::F32: return typed_callback<float, f32_to_f32>(std::move(writer));
    // An empty callback stands for a format with no converter; build_mic_input_stream() turns it
    // into an error before it opens anything.
    default: return {};
    }
}

qrt::Expected<std::unique_ptr<audio_utils::InputStream>, std::string>
build_mic_input_stream(const audio_utils::AlsaDevice& device, const MicInputConfig& config, RingProducer producer,
                       std::shared_ptr<RingSignals> signals) {
    const std::string format_name(audio_utils::to_string(config.format));
    auto writer = std::make_shared<RtRingWriter>(std::move(producer), signals, config.channels, config.sample_rate);
    auto on_data = mic_data_callback(config.format, writer);
    if (!on_data) {
        qlog::error(mic_log_target, ev_unsupported, {{"sample_format", format_name}});
        return qrt::unexpected(std::string(unsupported_format_prefix) + format_name);
    }
    // An error only marks the capture as ended. The worker still waits for its stop message and
    // closes the stream then.
    auto on_error = [signals](const audio_utils::AlsaError& e) {
        qlog::error(mic_log_target, ev_mic_stream_error, {{"error", e.text()}});
        end_capture(*signals);
    };
    // The layer picks its own period: the configuration's buffer-size range is not used.
    MicInputConfig wanted = config;
    wanted.buffer_size.reset();
    auto stream = audio_utils::InputStream::build(device, wanted, std::move(on_data), std::move(on_error));
    if (!stream) {
        qlog::error(mic_log_target, ev_mic_stream_build_failed,
                    {{"error", stream.error().text()}, {"error.type", stream.error().type()}});
        return qrt::unexpected(std::string(build_failed_prefix) + stream.error().text());
    }
    (*stream)->start();
    return std::move(*stream);
}

void run_alsa_mic_worker(AlsaMicWorker worker) {
    // The lambda limits the lock to the build: it is released before the report and the long wait,
    // so a running microphone does not hold it.
    auto built = [&] {
        audio_utils::AudioHostGuard lock;
        return build_mic_input_stream(worker.device, worker.config, std::move(worker.producer), worker.signals);
    }();
    // Before the report: a starter that has already given up must not see the flag stuck.
    mic_startup_pending().store(false);

    if (!built) {
        if (worker.report.valid()) (void)worker.report.try_send(StartupReport::failed(std::move(built).error()));
        worker.report.reset();
        end_capture(*worker.signals);
        return;
    }
    // The send result is ignored because a starter that timed out has closed its receiver; the
    // worker then goes on to the wait, which that starter's stop message ends.
    if (worker.report.valid()) (void)worker.report.try_send(StartupReport::success());
    worker.report.reset();

    (void)worker.stop.recv(); // a stop message, or every sender gone

    end_capture(*worker.signals);
    audio_utils::AudioHostGuard lock;
    built->reset(); // stops and joins the layer's capture thread, closes the device
}

} // namespace audio_actual
