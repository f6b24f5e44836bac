// Microphone start: resolves the input, starts exactly one microphone worker at a time (a
// PulseAudio record thread or the ALSA worker), waits at most 5 s for its report and hands back
// the running MicCapture; open_mic_lane() is the microphone lane's factory on top of it.
//
// Contract:
// - start_mic_capture() blocks up to 5 s (plus the join of a failed PulseAudio worker). Only
//   one start runs in the process at a time: a second one fails at once while the
//   startup-pending flag is set.
// - A MicCapture owns its worker: stop() (also run by the destructor and by the lane stream
//   before it releases anything) clears keep_running and joins the PulseAudio thread, or sends
//   the ALSA worker its stop message and joins it once it has closed the device. An ALSA worker
//   that a start gave up on (no report in 5 s) is kept by a process-wide list that joins it
//   after it has ended; one that never ends is never waited for.
// - open_mic_lane() runs on the lane's start thread, never on a capture thread.
#pragma once

#include "audio_mic/alsa_input.h"
#include "audio_actual/lane_stream.h"
#include "audio_mic/mic_devices.h"
#include "audio_mic/pulse_capture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace audio_actual {

inline constexpr std::string_view mic_startup_still_pending = "previous microphone startup is still pending";
inline constexpr std::string_view mic_start_timed_out = "timed out while starting the microphone stream";
inline constexpr std::string_view mic_stopped_during_init = "microphone capture stopped during initialization";
inline constexpr std::string_view ev_failed_to_join_pulse_mic = "failed_to_join_pulse_mic_thread";
inline constexpr std::chrono::seconds mic_start_limit{5};

// True from the moment a start claims it until its worker has reported (or given up).
std::atomic<bool>& mic_startup_pending();

// What a worker thread left behind when it ended by an exception.
struct WorkerFailure {
    std::atomic<bool> failed{false};
    std::string what; // written before `failed` is set
};

class MicCapture final : public LaneCapture {
public:
    struct PulseWorker {
        std::shared_ptr<std::atomic<bool>> keep_running;
        std::jthread thread;
        std::shared_ptr<WorkerFailure> failure;
    };
    struct AlsaWorker {
        qrt::Sender<std::monostate> stop;
        std::jthread thread; // ends once it has read the stop message and closed the device
    };
    using Worker = std::variant<PulseWorker, AlsaWorker>;

    MicCapture(AsyncRingReader reader, Worker worker,
               std::shared_ptr<audio_device::BluetoothHandoff> handoff, std::uint32_t start_rate)
        : m_reader(std::move(reader)), m_worker(std::move(worker)), m_handoff(std::move(handoff)),
          m_start_rate(start_rate) {}
    ~MicCapture() override { stop(); }

    void stop() noexcept override;
    AsyncRingReader& reader() noexcept override { return m_reader; }
    std::uint32_t start_rate() const noexcept override { return m_start_rate; }
    bool is_pulse() const noexcept { return std::holds_alternative<PulseWorker>(m_worker); }

private:
    AsyncRingReader m_reader;
    Worker m_worker;
    std::shared_ptr<audio_device::BluetoothHandoff> m_handoff;
    std::uint32_t m_start_rate;
    bool m_stopped = false;
};

using MicCaptureResult = qrt::Expected<std::unique_ptr<MicCapture>, CaptureError>;

// init_mic_device() under the audio host lock.
MicDeviceResult init_mic_device_locked(const std::optional<std::string>& preferred,
                                       const std::vector<std::string>& avoid);

// For an ALSA input the device moves into the worker and the hand-off into the capture; the
// emptied record stays with the caller.
MicCaptureResult start_mic_capture(MicDevice& device);

// Stops the worker and releases the capture.
void stop_pulse_mic_thread(std::unique_ptr<MicCapture> capture);

// The microphone lane: tries the inputs in turn until one starts, and returns its display
// name with the lane stream at the config's rate and chunk.
LaneResult open_mic_lane(const CaptureConfig& config, const std::optional<std::string>& preferred,
                         const std::vector<std::string>& avoid);

// The microphone lane's factory for a capture with this configuration.
LaneFactory mic_lane_factory(CaptureConfig config);

} // namespace audio_actual
