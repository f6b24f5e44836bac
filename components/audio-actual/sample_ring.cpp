/*
 * Moves samples from one writer thread to one reader thread without a lock, through a buffer whose
 * head is advanced only by push() and whose tail only by pop(). On the way in, write_bytes()
 * stamps the first write, rt_ring_write() copies channel 0 through a scratch buffer into the ring,
 * and then drops are counted and the reader is woken. On the way out, read_batch() logs drops,
 * fills the batch and, when the ring looks empty, raises its waiting flag and tries once more
 * before it reports pending.
 */
#include "audio_actual/sample_ring.h"

#include "log/log.h"

#include <algorithm>
#include <bit>

namespace audio_actual {

namespace detail {

// Capacity must stay declared first, since mask and data are built from it. A request for 1000
// gives 1024 places and mask 1023. The power of two keeps the slot index right even when a running
// total wraps past the end of size_t.
struct RingStorage {
    explicit RingStorage(std::size_t cap)
        : capacity(std::bit_ceil(std::max<std::size_t>(cap, 2))), mask(capacity - 1),
          data(new float[capacity]()) {}
    const std::size_t capacity;
    const std::size_t mask;
    std::unique_ptr<float[]> data;
    // Running totals; the difference is the fill. Each is written by one side only.
    alignas(64) std::atomic<std::size_t> head{0};
    alignas(64) std::atomic<std::size_t> tail{0};
};

} // namespace detail

namespace {
constexpr std::string_view log_target = "audio_actual::async_ring";
}

SampleRing make_sample_ring(std::size_t capacity) {
    auto storage = std::make_shared<detail::RingStorage>(capacity);
    // Both handles hold the storage, so it lives until the last of them is gone, whichever side
    // finishes first.
    return SampleRing{RingProducer(storage), RingConsumer(storage), std::make_shared<RingSignals>()};
}

std::size_t RingProducer::capacity() const noexcept { return m_ring->capacity; }

std::size_t RingProducer::free_space() noexcept {
    // Pairs with the release store in pop(): a place counted as free has already been read, so
    // push() may overwrite it. With capacity 8, head 10 and tail 5 the fill is 5 and 3 places are
    // free.
    m_cached_tail = m_ring->tail.load(std::memory_order_acquire);
    const std::size_t head = m_ring->head.load(std::memory_order_relaxed);
    return m_ring->capacity - (head - m_cached_tail);
}

std::size_t RingProducer::push(const float* samples, std::size_t n) noexcept {
    const std::size_t free = free_space();
    const std::size_t k = std::min(n, free);
    if (k == 0) return 0;
    const std::size_t head = m_ring->head.load(std::memory_order_relaxed);
    const std::size_t start = head & m_ring->mask;
    // The first piece runs to the end of the buffer, the second starts at index 0. With capacity
    // 8, head 14 and k 5, start is 6, so 2 samples go to places 6 and 7 and 3 go to places 0 to 2.
    const std::size_t first = std::min(k, m_ring->capacity - start);
    std::copy_n(samples, first, m_ring->data.get() + start);
    std::copy_n(samples + first, k - first, m_ring->data.get());
    // Sequentially consistent: pairs with the reader's park (see RingSignals::wake_reader).
    m_ring->head.store(head + k, std::memory_order_seq_cst);
    return k;
}

std::size_t RingConsumer::available() noexcept {
    m_cached_head = m_ring->head.load(std::memory_order_seq_cst);
    return m_cached_head - m_ring->tail.load(std::memory_order_relaxed);
}

std::size_t RingConsumer::pop(float* out, std::size_t n) noexcept {
    const std::size_t k = std::min(n, available());
    if (k == 0) return 0;
    const std::size_t tail = m_ring->tail.load(std::memory_order_relaxed);
    const std::size_t start = tail & m_ring->mask;
    const std::size_t first = std::min(k, m_ring->capacity - start);
    std::copy_n(m_ring->data.get() + start, first, out);
    std::copy_n(m_ring->data.get(), k - first, out + first);
    // Stored after both copies; releasing the places earlier would let push() overwrite samples
    // still being read.
    m_ring->tail.store(tail + k, std::memory_order_release);
    return k;
}

RingWriteResult rt_ring_write(std::span<const std::byte> bytes, std::uint32_t channels,
                              std::span<float> scratch, RingProducer& producer) noexcept {
    RingWriteResult r;
    const std::size_t frame_size = std::size_t{std::max<std::uint32_t>(channels, 1)} * 4;
    // A trailing partial frame is ignored and counts neither as written nor as dropped.
    const std::size_t frames = bytes.size() / frame_size;
    if (scratch.empty() || frames == 0) return r;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t remaining = frames - done;
        const std::size_t chunk = std::min(scratch.size(), remaining);
        const std::size_t vacant = producer.free_space();
        if (vacant == 0) {
            r.dropped += remaining;
            return r;
        }
        const std::size_t n = std::min(vacant, chunk);
        for (std::size_t i = 0; i < n; ++i) {
            // Channel 0, little-endian (this program only runs on little-endian hosts).
            std::memcpy(&scratch[i], bytes.data() + (done + i) * frame_size, 4);
        }
        const std::size_t pushed = producer.push(scratch.data(), n);
        r.written += pushed;
        r.dropped += chunk - pushed;
        // Advances by the whole chunk, not by what was pushed: frames without room are skipped,
        // not retried, so written + dropped equals frames. With 10000 frames, 8192 scratch places
        // and 5000 free, the first pass writes 5000 and drops 3192; if the ring is still full, the
        // second drops the other 1808.
        done += chunk;
    }
    return r;
}
static_assert(std::endian::native == std::endian::little);

RtRingWriter::RtRingWriter(RingProducer producer, std::shared_ptr<RingSignals> signals, std::uint32_t channels,
                           std::uint32_t rate)
    : m_scratch(new float[writer_scratch_samples]()), m_scratch_len(writer_scratch_samples),
      m_producer(std::move(producer)), m_signals(std::move(signals)), m_channels(channels), m_rate(rate) {}

RingWriteResult RtRingWriter::write_bytes(std::span<const std::byte> bytes) noexcept {
    // Comes before the push so that the stamp is in place when the reader sees the first samples.
    // The whole block counts as pending: 960 frames at 48000 Hz put the stamp 20 ms back.
    if (m_channels && bytes.size() >= sizeof(float) * m_channels)
        m_signals->stamp_first_write(bytes.size() / (sizeof(float) * m_channels), m_rate);
    auto r = rt_ring_write(bytes, m_channels, std::span<float>(m_scratch.get(), m_scratch_len), m_producer);
    m_signals->add_dropped(r.dropped);
    if (r.written) m_signals->wake_reader();
    return r;
}

AsyncRingReader::AsyncRingReader(RingConsumer consumer, std::shared_ptr<RingSignals> signals,
                                 std::string_view report_name)
    : m_batch(new float[reader_batch_samples]()), m_consumer(std::move(consumer)),
      m_signals(std::move(signals)), m_report_name(report_name) {}

void AsyncRingReader::report_drops(const qrt::Clock& clock) {
    // Takes and clears the count in one step, so drops added meanwhile stay for the next call.
    const std::uint64_t swapped = m_signals->dropped_samples.exchange(0);
    if (swapped == 0) return;
    m_pending_drops = (m_pending_drops > UINT64_MAX - swapped) ? UINT64_MAX : m_pending_drops + swapped;
    const auto now = clock.now();
    // Within a second of the last report the total is held back. 100 samples lost at 0 s are
    // logged at once, 50 more at 0.4 s are kept, and 30 at 1.2 s lead to a report of 80.
    if (m_last_report && now < *m_last_report + std::chrono::seconds(1)) return;
    const std::uint64_t count = m_pending_drops;
    m_pending_drops = 0;
    m_last_report = now;
    qlog::warn(log_target, m_report_name, {{"dropped", count}});
}

std::size_t AsyncRingReader::read_into_batch() noexcept {
    return m_consumer.pop(m_batch.get(), reader_batch_samples);
}

AsyncRingReader::Outcome AsyncRingReader::read_batch(const qrt::Clock& clock) {
    report_drops(clock);
    // `alive` is read before each read: the writer clears it after its last push, so a cleared
    // flag followed by an empty read means the ring is drained for good. Read after the empty
    // read, it could be cleared by a writer that pushed in between, and those samples would be
    // lost.
    bool writer_alive = m_signals->alive.load();
    std::size_t n = read_into_batch();
    if (n == 0) {
        if (!writer_alive) return Outcome::ended;
        // The flag goes up before the second read, so a push that this read misses finds the flag
        // set and notifies.
        m_signals->reader_waiting.store(true);
        writer_alive = m_signals->alive.load();
        n = read_into_batch();
        if (n == 0) {
            if (!writer_alive) return Outcome::ended;
            // A wake_reader() still running for samples already taken may have lowered the flag
            // since the store above, so it is raised again before parking.
            m_signals->reader_waiting.store(true);
            return Outcome::pending;
        }
    }
    // The batch has been overwritten from its start, so the caller must have used up the previous
    // one before calling.
    m_end = n;
    m_pos = 0;
    m_signals->reader_waiting.store(false);
    return Outcome::got_samples;
}

} // namespace audio_actual
