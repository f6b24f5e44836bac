// Sample rings: how an audio thread hands f32 samples to the capture without waiting.
//
// Contract:
// - One ring per running capture, one writer (the back end's audio thread or worker) and one
//   reader (the lane stream, on the capture's lane thread). Created by the back end's capture
//   start with make_sample_ring(); the producer goes to the writer, the consumer into an
//   AsyncRingReader that the back end's LaneCapture owns.
// - Writer side (RingProducer, rt_ring_write, RtRingWriter, RingSignals::wake_reader,
//   RingSignals::stamp_first_write and RingSignals::mark_ended) is real-time safe: no
//   allocation, no lock, no logging, no GLib. Samples that find no room are dropped and counted
//   in `dropped_samples`.
// - The writer wakes a parked reader through the eventfd `reader_waker`, only when the reader
//   has said it waits; the order (push, then look at the flag / reader: set the flag, then read
//   again) loses no wake-up.
// - The worker calls mark_ended() when it finishes for any reason; the reader then drains the
//   ring and reports the end. The reader looks at `alive` before each read of the ring, so it
//   reports the end only after an empty read that followed a cleared flag.
// - The reader logs dropped samples from its own (normal) thread, at most once a second, as WARN
//   `report_name` ("mic_samples_dropped" / "samples_dropped") with field "dropped".
#pragma once

#include "runtime/clock.h"
#include "runtime/notifier.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace audio_actual {

inline constexpr std::size_t ring_capacity = 65536;
inline constexpr std::size_t writer_scratch_samples = 8192;
inline constexpr std::size_t reader_batch_samples = 256;

inline constexpr std::string_view mic_drop_report = "mic_samples_dropped";
inline constexpr std::string_view speaker_drop_report = "samples_dropped";

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Cells shared by a ring's writer and reader.
struct RingSignals {
    std::atomic<std::uint64_t> dropped_samples{0};
    std::atomic<bool> reader_waiting{false};
    qrt::Notifier reader_waker;
    std::atomic<bool> alive{true};

    // Real-time safe: wakes the reader if it is parked.
    void wake_reader() noexcept {
        // Sequentially consistent like the ring's head publish and the reader's park: either
        // the reader's second read sees the push, or this load sees the reader waiting.
        if (reader_waiting.load() && reader_waiting.exchange(false))
            reader_waker.notify();
    }
    // Real-time safe: counts samples that found no room.
    void add_dropped(std::uint64_t n) noexcept {
        if (n) dropped_samples.fetch_add(n, std::memory_order_relaxed);
    }
    // The worker is finishing: the reader drains what is left and ends.
    void mark_ended() noexcept {
        alive.store(false);
        wake_reader();
    }

    // Monotonic time of the ring's first sample (steady clock, nanoseconds since its epoch); 0
    // until the writer's first write.
    std::atomic<std::int64_t> first_sample_ns{0};
    // Real-time safe: at the first write, stamps when its first sample was captured: `pending`
    // samples at `rate` before now, `pending` being all the audio the device had ready.
    void stamp_first_write(std::uint64_t pending, std::uint32_t rate) noexcept {
        if (rate == 0 || first_sample_ns.load(std::memory_order_relaxed) != 0) return;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const auto back = std::chrono::nanoseconds(static_cast<std::int64_t>(pending * 1'000'000'000ull / rate));
        first_sample_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - back).count(),
                              std::memory_order_release);
    }
    std::optional<qrt::Instant> first_sample_at() const noexcept {
        const std::int64_t ns = first_sample_ns.load(std::memory_order_acquire);
        if (ns == 0) return std::nullopt;
        return qrt::Instant(std::chrono::duration_cast<qrt::Duration>(std::chrono::nanoseconds(ns)));
    }
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

namespace detail {
struct RingStorage;
}

struct SampleRing;
// A fresh ring (capacity rounded up to a power of two) with its shared signals.
SampleRing make_sample_ring(std::size_t capacity = ring_capacity);

// The producer handle: one writer thread at a time.
class RingProducer {
public:
    RingProducer() = default;
    // Free places, after re-reading the consumer's position.
    std::size_t free_space() noexcept;
    // Pushes up to n samples (as many as fit); returns how many.
    std::size_t push(const float* samples, std::size_t n) noexcept;
    std::size_t capacity() const noexcept;

private:
    friend SampleRing make_sample_ring(std::size_t);
    explicit RingProducer(std::shared_ptr<detail::RingStorage> s) : m_ring(std::move(s)) {}
    std::shared_ptr<detail::RingStorage> m_ring;
    std::size_t m_cached_tail = 0;
};

// The consumer handle: one reader thread at a time.
class RingConsumer {
public:
    RingConsumer() = default;
    std::size_t available() noexcept;
    // Pops up to n samples in order (both pieces when the ring wraps); returns how many.
    std::size_t pop(float* out, std::size_t n) noexcept;

private:
    friend SampleRing make_sample_ring(std::size_t);
    explicit RingConsumer(std::shared_ptr<detail::RingStorage> s) : m_ring(std::move(s)) {}
    std::shared_ptr<detail::RingStorage> m_ring;
    std::size_t m_cached_head = 0;
};

struct SampleRing {
    RingProducer producer;
    RingConsumer consumer;
    std::shared_ptr<RingSignals> signals;
};

struct RingWriteResult {
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
};

// Writes channel 0 of interleaved little-endian f32 frames. Does not touch the signals: the
// caller adds `dropped` and calls wake_reader() when `written` is not zero. Real-time safe.
RingWriteResult rt_ring_write(std::span<const std::byte> bytes, std::uint32_t channels,
                              std::span<float> scratch, RingProducer& producer) noexcept;

// Everything a writer needs in one record; the scratch is allocated here, once.
class RtRingWriter {
public:
    // `rate`: the device rate, for the first write's time stamp (0: no stamp).
    RtRingWriter(RingProducer producer, std::shared_ptr<RingSignals> signals, std::uint32_t channels,
                 std::uint32_t rate = 0);

    // rt_ring_write + counting + waking. Real-time safe.
    RingWriteResult write_bytes(std::span<const std::byte> bytes) noexcept;

    // Typed interleaved frames; each frame becomes the mean of its channels as converted by
    // `to_f32`. Counts drops and wakes the reader. Real-time safe if `to_f32` is.
    template <class S, class Convert>
    RingWriteResult write_frames(std::span<const S> interleaved, Convert&& to_f32) noexcept;

    RingSignals& signals() noexcept { return *m_signals; }
    std::uint32_t channels() const noexcept { return m_channels; }

private:
    std::unique_ptr<float[]> m_scratch;
    std::size_t m_scratch_len;
    RingProducer m_producer;
    std::shared_ptr<RingSignals> m_signals;
    std::uint32_t m_channels;
    std::uint32_t m_rate;
};

// The reader side, owned by the back end's capture and used by the lane stream.
class AsyncRingReader {
public:
    enum class Outcome { got_samples, ended, pending };

    AsyncRingReader(RingConsumer consumer, std::shared_ptr<RingSignals> signals,
                    std::string_view report_name);

    // Reports drops (rate-limited by `clock`), then reads up to 256 samples into the batch.
    // pending: nothing to read, the reader is parked (reader_waker fires on the next write).
    Outcome read_batch(const qrt::Clock& clock);

    bool has_unread() const noexcept { return m_pos < m_end; }
    float next() noexcept { return m_batch[m_pos++]; }
    std::span<const float> unread() const noexcept { return {m_batch.get() + m_pos, m_end - m_pos}; }
    void consume_all() noexcept { m_pos = m_end = 0; }

    qrt::Notifier& waker() noexcept { return m_signals->reader_waker; }
    RingSignals& signals() noexcept { return *m_signals; }
    const std::shared_ptr<RingSignals>& shared_signals() const noexcept { return m_signals; }

private:
    std::size_t read_into_batch() noexcept;
    void report_drops(const qrt::Clock& clock);

    std::unique_ptr<float[]> m_batch;
    std::optional<qrt::Instant> m_last_report;
    RingConsumer m_consumer;
    std::shared_ptr<RingSignals> m_signals;
    std::string m_report_name;
    std::uint64_t m_pending_drops = 0;
    std::size_t m_end = 0;
    std::size_t m_pos = 0;
};

// What a back-end worker tells its starter once: its stream is up, or why it failed.
struct StartupReport {
    std::optional<std::string> failure; // absent: success
    static StartupReport success() { return {}; }
    static StartupReport failed(std::string text) { return {std::move(text)}; }
    bool ok() const noexcept { return !failure; }
};

// ---------------------------------------------------------------------------------------------

template <class S, class Convert>
RingWriteResult RtRingWriter::write_frames(std::span<const S> interleaved, Convert&& to_f32) noexcept {
    RingWriteResult r;
    const std::size_t ch = m_channels;
    if (ch == 0 || m_scratch_len == 0) return r;
    const std::size_t frames = interleaved.size() / ch;
    if (frames) m_signals->stamp_first_write(frames, m_rate);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t remaining = frames - done;
        const std::size_t chunk = remaining < m_scratch_len ? remaining : m_scratch_len;
        const std::size_t vacant = m_producer.free_space();
        if (vacant == 0) {
            r.dropped += remaining;
            break;
        }
        const std::size_t n = vacant < chunk ? vacant : chunk;
        for (std::size_t i = 0; i < n; ++i) {
            const S* frame = interleaved.data() + (done + i) * ch;
            if (ch == 1) {
                m_scratch[i] = static_cast<float>(to_f32(frame[0]));
            } else {
                float sum = 0.0f;
                for (std::size_t c = 0; c < ch; ++c) sum += static_cast<float>(to_f32(frame[c]));
                m_scratch[i] = sum / static_cast<float>(ch);
            }
        }
        const std::size_t pushed = m_producer.push(m_scratch.get(), n);
        r.written += pushed;
        r.dropped += chunk - pushed;
        done += chunk;
    }
    m_signals->add_dropped(r.dropped);
    if (r.written) m_signals->wake_reader();
    return r;
}

} // namespace audio_actual
