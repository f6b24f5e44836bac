// The PipeWire system-audio stream: a capture stream on a sink's output, aimed at the sink the
// sink choice picks, writing the mean of each frame's channels into a sample ring.
//
// Contract:
// - The starter creates the ring, the `device_rate` cell, a report channel and a LoopQuit,
//   spawns a thread running pipewire_capture_thread(), waits (bounded) for the one
//   StartupReport, and stops the thread with LoopQuit::post() and a join.
// - The thread owns a PipeWire main loop, context, core and stream for its whole life; the
//   state, format and quit handlers run on it. The process callback runs on PipeWire's
//   real-time data thread: it allocates nothing, locks nothing and logs nothing.
// - The thread sends at most one report: success at the first streaming state with a known
//   rate, failure on a setup failure or a stream error before that. However it ends, it drops
//   the report sender, clears `alive` and wakes the reader.
// - A posted quit always ends the thread: it is an eventfd that stays readable until the loop
//   drains it, and every wait before the loop runs (the sink query) watches it too.
#pragma once

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/notifier.h"
#include "audio_actual/sample_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace audio_actual {

inline constexpr std::string_view pipewire_stream_name = "dovrane-speaker-capture";
inline constexpr std::string_view sink_list_client_name = "dovrane-speaker-list";

inline constexpr std::string_view ev_pipewire_targeting_sink = "pipewire_targeting_sink";
inline constexpr std::string_view ev_pipewire_initialized = "pipewire_capture_initialized";
inline constexpr std::string_view ev_pipewire_state_changed = "pipewire_stream_state_changed";
inline constexpr std::string_view ev_pipewire_init_failed = "pipewire_stream_init_failed";
inline constexpr std::string_view ev_pipewire_stream_error = "pipewire_stream_error";

// Failure texts the PipeWire thread hands to its starter.
namespace pipewire_texts {
inline constexpr std::string_view main_loop = "Failed to create PipeWire main loop";
inline constexpr std::string_view context = "Failed to create PipeWire context";
inline constexpr std::string_view core = "Failed to connect to PipeWire core";
inline constexpr std::string_view stream = "Failed to create PipeWire stream";
inline constexpr std::string_view quit_source = "Failed to watch the PipeWire quit signal";
inline constexpr std::string_view pod_serialize = "Failed to serialize PipeWire format pod";
inline constexpr std::string_view pod_build = "Failed to build PipeWire format pod";
inline constexpr std::string_view stream_connect = "Failed to connect PipeWire capture stream";
inline constexpr std::string_view stream_error_prefix = "PipeWire stream entered an error state: ";
} // namespace pipewire_texts

// How other threads end a PipeWire thread's loop. Posting is one eventfd write: any thread,
// never blocks, cannot be lost (the fd stays readable until the loop drains it).
class LoopQuit {
public:
    void post() noexcept {
        m_requested.store(true);
        m_notifier.notify();
    }
    bool requested() const noexcept { return m_requested.load(); }
    int fd() const noexcept { return m_notifier.fd(); }
    void drain() noexcept { (void)m_notifier.drain(); }

private:
    qrt::Notifier m_notifier;
    std::atomic<bool> m_requested{false};
};

// The sending end kept by a running capture.
using LoopQuitSender = std::shared_ptr<LoopQuit>;
inline void post_loop_quit(const LoopQuitSender& quit) noexcept {
    if (quit) quit->post();
}

// What a starter shares with its PipeWire thread.
struct PipeWireLink {
    qrt::Sender<StartupReport> report;
    RingProducer producer;
    std::shared_ptr<RingSignals> signals;
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
    std::shared_ptr<LoopQuit> quit;
    // The sink query gives up by then, so that a starter's limit covers the whole setup.
    qrt::Instant setup_deadline = qrt::never;
};

void pipewire_capture_thread(PipeWireLink link);

// The valid bytes of a data block: from offset (modulo the block size), at most to the block's
// end. Empty for a block without memory. Real-time safe.
std::span<const std::byte> chunk_bytes(const void* data, std::uint32_t maxsize, std::uint32_t offset,
                                       std::uint32_t size) noexcept;

// Writes interleaved little-endian f32 frames as the mean of their channels (a partial last
// frame is left out). Does not touch the signals. Real-time safe.
RingWriteResult rt_ring_write_mean(std::span<const std::byte> bytes, std::uint32_t channels,
                                   std::span<float> scratch, RingProducer& producer) noexcept;

} // namespace audio_actual
