/*
 * Turns the samples of one capture's ring into chunks at a target rate, pulled one poll at a time.
 * make_lane_stream picks a pass-through or a resampling driver for the start rate and hands it,
 * with the capture, to the stream object. A poll first settles a waiting rate change, then offers
 * finished output, then runs the resampler, and reads new input when none of these gives a chunk.
 * Errors, the end and an empty ring come back as items of their own kind.
 */
#include "audio_actual/lane_stream.h"

#include <algorithm>

namespace audio_actual {

namespace {

using resampler::ResampleDriver;

// Reads its capture's ring sample by sample, converts to the target rate and yields chunks.
// With a device_rate cell (system audio) the rate is read per batch and a change finishes the
// old conversion (zero-padded flush, all output delivered) before the new one starts.
class SampleLaneStream final : public LaneStream {
public:
    // The driver must already be set up for the capture's start rate: m_driver_rate is taken from
    // there, so a driver made for another rate would go unnoticed.
    SampleLaneStream(std::unique_ptr<LaneCapture> capture, ResampleDriver driver, CaptureConfig config,
                     const qrt::Clock& clock)
        : m_capture(std::move(capture)), m_driver(std::move(driver)),
          m_chunk(static_cast<std::size_t>(config.chunk)),
          m_resampler_chunk(static_cast<std::size_t>(config.chunk)), m_target_rate(config.sample_rate),
          m_driver_rate(m_capture->start_rate()), m_device_rate(m_capture->device_rate()), m_clock(clock) {}

    ~SampleLaneStream() override {
        // The capture stops before the driver and the reader go away.
        m_capture->stop();
    }

    qrt::Notifier& waker() noexcept override { return m_capture->reader().waker(); }

    LaneItem poll_next() override {
        for (;;) {
            // A waiting rate change is settled before anything else, over several polls if needed.
            // With a chunk of 480 and 1000 converted samples left, the polls yield 480, 480 and 40
            // before the new conversion is installed.
            if (m_pending) {
                auto [s, r] = *m_pending;
                m_pending.reset();
                if (auto item = finish_conversion()) return std::move(*item);
                if (m_driver.pending_output() > 0) {
                    auto chunk = m_driver.take_chunk(m_chunk, true);
                    // Put back so that the next poll comes here again instead of reading input:
                    // the sample must not enter the driver while old output remains.
                    m_pending = Pending{s, r};
                    return yield(std::move(*chunk));
                }
                if (r == m_target_rate) {
                    m_driver.set_passthrough(m_chunk);
                } else {
                    // The ratio is output over input rate, so 48000 to 16000 gives 1/3. A
                    // configured chunk of 0 is raised to 1.
                    auto made = resampler::make_lane_resampler(std::max<std::size_t>(m_resampler_chunk, 1),
                                                               static_cast<double>(m_target_rate) /
                                                                   static_cast<double>(r));
                    if (!made) return LaneItem::failed(std::move(made).error());
                    m_driver.install_resampler(std::move(*made), m_chunk, m_resampler_chunk);
                }
                m_driver_rate = r;
                // The sample that revealed the change becomes the first input of the new
                // conversion.
                m_driver.push(s);
                continue;
            }

            if (auto chunk = m_driver.take_chunk(m_chunk, m_ended)) return yield(std::move(*chunk));
            // Reached once the last, possibly short, chunk is out. Nothing clears m_ended, so
            // later polls end here too.
            if (m_ended) return LaneItem::end();
            if (m_driver.is_resampling()) {
                auto p = m_driver.process();
                if (!p) return LaneItem::failed(std::move(p).error());
                if (*p) continue;
            }

            float sample = 0.0f;
            std::uint32_t rate = 0;
            if (!m_device_rate) {
                auto& reader = m_capture->reader();
                if (!reader.has_unread()) {
                    if (auto item = refill(reader)) return std::move(*item);
                    // The flush in refill may have left output, so the loop goes round with
                    // m_ended set and delivers it before the end.
                    if (m_ended) continue;
                }
                sample = reader.next();
                rate = m_capture->start_rate();
            } else {
                if (m_batch_pos >= m_batch.size()) {
                    auto& reader = m_capture->reader();
                    if (!reader.has_unread()) {
                        if (auto item = refill(reader)) return std::move(*item);
                        if (m_ended) continue;
                    }
                    auto unread = reader.unread();
                    // The copy lets the ring be emptied at once, while m_batch_pos walks through
                    // the samples under the one rate read below.
                    m_batch.assign(unread.begin(), unread.end());
                    reader.consume_all();
                    m_batch_pos = 0;
                    m_batch_rate = m_device_rate->load();
                }
                sample = m_batch[m_batch_pos++];
                rate = m_batch_rate;
            }
            if (rate != m_driver_rate) {
                // m_batch_pos has already moved past this sample, so m_pending is the one place
                // that still holds it.
                m_pending = Pending{sample, rate};
                continue;
            }
            m_driver.push(sample);
        }
    }

private:
    // The first chunk carries the time of the ring's first sample: the stream's sample 0.
    LaneItem yield(std::vector<float> samples) {
        std::optional<qrt::Instant> first_sample_at;
        if (!m_yielded) first_sample_at = m_capture->reader().signals().first_sample_at();
        m_yielded = true;
        return LaneItem::chunk(std::move(samples), first_sample_at);
    }

    struct Pending {
        float sample;
        std::uint32_t rate;
    };

    // Runs the queued input and flushes the resampler (zero-padded last step, then whatever the
    // filter still holds), so that every sample of the old conversion comes out.
    std::optional<LaneItem> finish_conversion() {
        if (!m_driver.is_resampling()) return std::nullopt;
        if (auto p = m_driver.process(); !p) return LaneItem::failed(std::move(p).error());
        if (auto f = m_driver.flush(); !f) return LaneItem::failed(std::move(f).error());
        return std::nullopt;
    }

    // Reads the next batch. Returns an item to yield (pending or an error); sets m_ended when the
    // ring has ended (after flushing the conversion).
    std::optional<LaneItem> refill(AsyncRingReader& reader) {
        switch (reader.read_batch(m_clock)) {
        case AsyncRingReader::Outcome::pending: return LaneItem::pending();
        case AsyncRingReader::Outcome::got_samples: return std::nullopt;
        case AsyncRingReader::Outcome::ended:
            // Flushed before m_ended is set, so the last chunks are cut from the complete output.
            if (auto item = finish_conversion()) return item;
            m_ended = true;
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Declared first because m_driver_rate and m_device_rate are initialised through it; it is
    // also destroyed after the driver.
    std::unique_ptr<LaneCapture> m_capture;
    ResampleDriver m_driver;
    std::size_t m_chunk;
    std::size_t m_resampler_chunk;
    std::optional<Pending> m_pending;
    std::uint32_t m_target_rate;
    // The input rate the driver is set up for, which lags behind the device's while m_pending
    // waits.
    std::uint32_t m_driver_rate;
    bool m_ended = false;
    bool m_yielded = false;
    // Null when the rate cannot change; the batch fields below then stay unused.
    const std::atomic<std::uint32_t>* m_device_rate;
    std::vector<float> m_batch;
    std::size_t m_batch_pos = 0;
    std::uint32_t m_batch_rate = 0;
    const qrt::Clock& m_clock;
};

} // namespace

qrt::Expected<std::unique_ptr<LaneStream>, resampler::ResampleError>
make_lane_stream(std::unique_ptr<LaneCapture> capture, CaptureConfig config, const qrt::Clock& clock) {
    const std::size_t chunk = static_cast<std::size_t>(config.chunk);
    // Read now, because the capture is moved into the stream below.
    const std::uint32_t rate = capture->start_rate();
    if (rate == config.sample_rate) {
        return std::unique_ptr<LaneStream>(std::make_unique<SampleLaneStream>(
            std::move(capture), resampler::ResampleDriver::passthrough(chunk), config, clock));
    }
    auto made = resampler::make_lane_resampler(std::max<std::size_t>(chunk, 1),
                                               static_cast<double>(config.sample_rate) / static_cast<double>(rate));
    if (!made) {
        // No stream has taken the capture over yet, so no stream destructor would stop it.
        capture->stop();
        return qrt::unexpected(std::move(made).error());
    }
    return std::unique_ptr<LaneStream>(std::make_unique<SampleLaneStream>(
        std::move(capture), resampler::new_resampling_driver(std::move(*made), chunk, chunk), config, clock));
}

} // namespace audio_actual
