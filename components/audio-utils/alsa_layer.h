// A thin audio input/output layer over ALSA (libasound2): the host (a reference to the loaded
// ALSA configuration), devices from the configuration's name hints with their names and
// descriptions, a device's default configuration, and input and output streams that run on a
// thread of their own.
//
// Contract:
// - Every PCM is opened non-blocking, so a busy device fails at once instead of hanging.
// - An InputStream / OutputStream owns one thread ("alsa-capture" / "alsa-playback"), started
//   by start() and stopped and joined by the destructor (or stop()). Their data callbacks run
//   on that thread and must be real-time safe; their error callbacks run on the same thread
//   (never while the owner is inside a call of the stream).
// - AudioHostGuard serialises ALSA host work across the process (listing, resolving, building
//   and releasing streams). It is re-entrant on one thread: a thread that holds it runs nested
//   guards without locking again.
// - Everything else may be called from any normal thread.
#pragma once

#include "runtime/expected.h"
#include "runtime/notifier.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace audio_utils {

// ---------------------------------------------------------------------------------------------
// Process-wide host lock

class AudioHostGuard {
public:
    AudioHostGuard();
    ~AudioHostGuard();
    AudioHostGuard(const AudioHostGuard&) = delete;
    AudioHostGuard& operator=(const AudioHostGuard&) = delete;

    // Whether this thread holds the lock (through this or an outer guard).
    static bool held_by_this_thread() noexcept;

private:
    bool m_owner = false;
};

// ---------------------------------------------------------------------------------------------
// Formats, configurations, errors

// The encodings the layer can report; their names appear in logs and error texts.
enum class SampleFormat {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};
std::string_view to_string(SampleFormat format);

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool operator==(const BufferSizeRange&) const = default;
};

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size; // period sizes in frames, when stated
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

class AlsaError {
public:
    // The categories callers log as "error.type".
    enum class Kind {
        device_not_available,
        stream_config_not_supported,
        stream_type_not_supported,
        invalid_argument,
        stream_id_overflow,
        backend_specific,
    };

    AlsaError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    // From a failed ALSA call: "snd_pcm_open failed: No such file or directory (-2)".
    static AlsaError from_call(Kind kind, std::string_view call, int code);

    Kind kind() const noexcept { return m_kind; }
    const std::string& text() const noexcept { return m_text; }
    // "device_not_available", "stream_config_not_supported", ...
    std::string_view type() const noexcept;

private:
    Kind m_kind;
    std::string m_text;
};

template <class T> using AlsaResult = qrt::Expected<T, AlsaError>;

// ---------------------------------------------------------------------------------------------
// Host and devices

enum class Direction { Input, Output, Both };

class AlsaDevice {
public:
    AlsaDevice(std::string id, std::optional<std::string> description, Direction direction)
        : m_id(std::move(id)), m_description(std::move(description)), m_direction(direction) {}

    // The PCM name the device is opened by ("default", "hw:CARD=PCH,DEV=0", ...).
    const std::string& id() const noexcept { return m_id; }
    // The hint's description (possibly several lines), when the configuration gives one.
    const std::optional<std::string>& description() const noexcept { return m_description; }
    Direction direction() const noexcept { return m_direction; }
    // The display name: the first line of the description, else the PCM name.
    std::string name() const;

    // The configuration the layer picks for capture / playback on this device.
    AlsaResult<StreamConfig> default_input_config() const;
    AlsaResult<StreamConfig> default_output_config() const;
    // Further playback configurations, in the order the layer would try them.
    AlsaResult<std::vector<StreamConfig>> supported_output_configs() const;

private:
    std::string m_id;
    std::optional<std::string> m_description;
    Direction m_direction;
};

class AlsaHost {
public:
    // Loads (or shares) the ALSA configuration.
    static AlsaResult<AlsaHost> open();
    AlsaHost(AlsaHost&&) noexcept;
    AlsaHost& operator=(AlsaHost&&) noexcept;
    AlsaHost(const AlsaHost&) = delete;
    AlsaHost& operator=(const AlsaHost&) = delete;
    ~AlsaHost();

    // Every PCM the configuration names with a hint, in hint order.
    AlsaResult<std::vector<AlsaDevice>> devices() const;
    // Capture devices a user would pick (see is_capture_device), in hint order.
    AlsaResult<std::vector<AlsaDevice>> input_devices() const;
    // Devices not marked input-only.
    AlsaResult<std::vector<AlsaDevice>> output_devices() const;
    // The default device, a sound card's devices, and definitions of a device type (hardware,
    // an alias or split of one, a file); never a converter, mixer, effect or a bridge to
    // another sound server, whatever its hint says.
    bool is_capture_device(const AlsaDevice& device) const;
    // The PCM "default" (named by its hint, or "Default Audio Device").
    std::optional<AlsaDevice> default_input_device() const;
    std::optional<AlsaDevice> default_output_device() const;

private:
    explicit AlsaHost(snd_config_t* config) : m_config(config) {}
    snd_config_t* m_config = nullptr;
};

inline constexpr std::string_view default_device_name = "Default Audio Device";

// ---------------------------------------------------------------------------------------------
// Streams

// Interleaved samples of the stream's format: `samples` = frames * channels.
using InputDataCallback = std::function<void(const void* interleaved, std::size_t samples)>;
// Fills `samples` interleaved samples of the stream's format.
using OutputDataCallback = std::function<void(void* interleaved, std::size_t samples)>;
using StreamErrorCallback = std::function<void(const AlsaError& error)>;

namespace detail {

// What a capture and a playback stream share: the open PCM with its configuration, one
// period's buffer, the error callback and the stream thread with its wake-up. Destroying it
// stops and joins the thread, then closes the PCM.
struct PcmStream {
    PcmStream() = default;
    ~PcmStream();
    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;

    // Opens the device in `direction` with exactly `config` and sizes the period buffer.
    AlsaResult<std::monostate> open(const AlsaDevice& device, const StreamConfig& config, snd_pcm_stream_t direction,
                                    StreamErrorCallback on_error);
    // Starts `body` on the stream thread named `thread_name`; a second call does nothing.
    void start(const char* thread_name, std::function<void(std::stop_token)> body);
    // Stops and joins the stream thread. Idempotent.
    void stop();
    void report(const AlsaError& error) const {
        if (on_error) on_error(error);
    }

    snd_pcm_t* pcm = nullptr;
    StreamConfig config;
    snd_pcm_uframes_t period = 0;
    std::vector<std::byte> buffer;
    StreamErrorCallback on_error;
    qrt::Notifier wake;
    std::jthread thread;
};

} // namespace detail

class InputStream {
public:
    // Opens the device for capture with exactly this configuration (the buffer-size range is
    // not used: the layer picks its own period). Nothing runs until start().
    static AlsaResult<std::unique_ptr<InputStream>> build(const AlsaDevice& device, const StreamConfig& config,
                                                          InputDataCallback on_data, StreamErrorCallback on_error);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Starts the capture thread; a second call does nothing.
    void start();
    // Stops and joins the capture thread. Idempotent.
    void stop();
    snd_pcm_uframes_t period_frames() const noexcept { return m_stream.period; }

private:
    InputStream() = default;
    void run(std::stop_token stop);

    InputDataCallback m_on_data;
    detail::PcmStream m_stream; // last: its thread is joined before m_on_data goes
};

class OutputStream {
public:
    static AlsaResult<std::unique_ptr<OutputStream>> build(const AlsaDevice& device, const StreamConfig& config,
                                                           OutputDataCallback on_data, StreamErrorCallback on_error);
    // The device's default configuration, then its other supported ones.
    static AlsaResult<std::unique_ptr<OutputStream>> build_default(const AlsaDevice& device, OutputDataCallback on_data,
                                                                   StreamErrorCallback on_error);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void start();
    void stop();
    const StreamConfig& config() const noexcept { return m_stream.config; }

private:
    OutputStream() = default;
    void run(std::stop_token stop);

    OutputDataCallback m_on_data;
    detail::PcmStream m_stream; // last: its thread is joined before m_on_data goes
};

// Writes the format's silence (zero for signed and float formats, the mid value for unsigned).
void fill_silence(SampleFormat format, void* interleaved, std::size_t samples) noexcept;

} // namespace audio_utils
