/*
 * Turns single samples into chunks, either unchanged or through a soxr resampler. When resampling,
 * samples wait in an input FIFO, process() runs each full input chunk through Resampler::step(),
 * and the output collects in a second FIFO that take_chunk() serves. A stream ends with process(),
 * then flush(), then take_chunk() with `final` set until it returns nothing. Errors are returned
 * as values, and output already queued by earlier steps stays available after one.
 */
#include "resampler/resample_driver.h"

#include "log/log.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace resampler {

namespace {

// A linear-phase low-pass whose stop band starts at the output's Nyquist frequency: 16-bit
// precision (about 96 dB of stop-band rejection) and a pass band flat to 0.01 dB up to 85 % of
// the output Nyquist frequency (6.8 kHz at 16 kHz).
soxr_quality_spec_t lane_quality() {
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_16_BITQ, SOXR_ROLLOFF_SMALL);
    return q;
}

} // namespace

// Owns the soxr handle and keeps soxr types out of the header. The pointer stays null when
// soxr_create fails, and the destructor then has nothing to delete.
struct Resampler::Handle {
    soxr_t soxr = nullptr;
    ~Handle() {
        if (soxr) soxr_delete(soxr);
    }
};

std::string ResampleError::text() const {
    if (kind == Kind::construction) return "invalid resample ratio: " + qlog::Field::render_float(ratio);
    return "resampler failed: " + message;
}

Resampler::Resampler(std::unique_ptr<Handle> handle, std::size_t input_chunk, double ratio)
    : m_handle(std::move(handle)), m_input_chunk(input_chunk), m_ratio(ratio) {
    // For 1,920 samples at ratio 1/3 this is 640 * 2.0 + 10 = 1,290. The added 10 also keeps the
    // bound above zero at tiny ratios, which drain() relies on: with an empty scratch buffer it
    // would never see a short block and would loop forever.
    m_output_max = static_cast<std::size_t>(
        std::floor(static_cast<double>(input_chunk) * ratio * max_relative_ratio + 10.0));
}

// Defined here because a unique_ptr<Handle> can only be destroyed where Handle is a complete type.
Resampler::~Resampler() = default;

double Resampler::delay() const { return soxr_delay(m_handle->soxr); }

qrt::Expected<std::unique_ptr<Resampler>, ResampleError> make_lane_resampler(std::size_t input_chunk,
                                                                             double ratio) {
    // The negated comparison also catches NaN, which compares false with everything. Ratios above
    // 256 are refused as well; 256 itself passes.
    if (!(ratio > 0.0) || !std::isfinite(ratio) || ratio > 256.0)
        return qrt::unexpected(ResampleError{ResampleError::Kind::construction, ratio, {}});
    input_chunk = std::max<std::size_t>(input_chunk, 1);
    soxr_error_t error = nullptr;
    auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    auto quality = lane_quality();
    auto runtime = soxr_runtime_spec(1);
    auto handle = std::make_unique<Resampler::Handle>();
    // Only the quotient of the two rates matters to soxr, so the input rate is 1 and the output
    // rate is the ratio.
    handle->soxr = soxr_create(1.0, ratio, 1, &error, &io, &quality, &runtime);
    if (error || !handle->soxr)
        return qrt::unexpected(ResampleError{ResampleError::Kind::construction, ratio,
                                             error ? error : "soxr_create failed"});
    // The constructor is private and open to this friend function, but not to std::make_unique.
    return std::unique_ptr<Resampler>(new Resampler(std::move(handle), input_chunk, ratio));
}

// Dropping samples normally just advances the head. With 10,000 stored and the head at 8,192, the
// remaining 1,808 samples are moved to the front. As the head must be at least half the buffer, a
// move never copies more samples than it discards, which keeps the average cost per sample
// constant.
void SampleFifo::pop(std::size_t n) noexcept {
    m_head += std::min(n, size());
    if (m_head == m_buf.size()) {
        m_buf.clear();
        m_head = 0;
    } else if (m_head >= 8192 && m_head * 2 >= m_buf.size()) {
        // Keep the storage from creeping: move the live part to the front now and then.
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
}

std::vector<float> SampleFifo::take(std::size_t n) {
    n = std::min(n, size());
    // The copy has to come before pop(), which may clear or shift the storage that data() points
    // into.
    std::vector<float> out(data(), data() + n);
    pop(n);
    return out;
}

qrt::Expected<std::size_t, ResampleError> Resampler::step(const float* in, std::size_t count,
                                                          std::vector<float>& scratch, SampleFifo& out) {
    // The scratch buffer only grows, so a buffer of the right size is reused from step to step
    // without allocating.
    if (scratch.size() < m_output_max) scratch.resize(m_output_max);
    std::size_t produced = 0;
    std::size_t offset = 0;
    // soxr takes all input as long as the output fits; keep going if it held some back.
    do {
        std::size_t idone = 0, odone = 0;
        auto error = soxr_process(m_handle->soxr, in + offset, count - offset, &idone, scratch.data(),
                                  scratch.size(), &odone);
        if (error) return qrt::unexpected(ResampleError{ResampleError::Kind::processing, m_ratio, error});
        out.append(scratch.data(), odone);
        produced += odone;
        offset += idone;
        // Set even when no output came, because the filter may have absorbed the whole input.
        // flush() uses this to decide whether a drain is worthwhile.
        m_holds_signal = true;
        // With neither input taken nor output made, another round would change nothing, so the
        // loop ends here.
        if (idone == 0 && odone == 0) break;
    } while (offset < count);
    return produced;
}

qrt::Expected<std::size_t, ResampleError> Resampler::drain(std::vector<float>& scratch, SampleFifo& out) {
    if (scratch.size() < m_output_max) scratch.resize(m_output_max);
    std::size_t produced = 0;
    for (;;) {
        std::size_t odone = 0;
        // A null input tells soxr that the signal has ended, so it releases the samples its filter
        // was holding back.
        auto error = soxr_process(m_handle->soxr, nullptr, 0, nullptr, scratch.data(), scratch.size(), &odone);
        if (error) return qrt::unexpected(ResampleError{ResampleError::Kind::processing, m_ratio, error});
        out.append(scratch.data(), odone);
        produced += odone;
        // A completely filled buffer may mean that more is waiting; a short one means the filter
        // is empty.
        if (odone < scratch.size()) break;
    }
    // After the end of input, soxr needs a clear before it can take a new signal. An error return
    // above skips this and leaves m_holds_signal set.
    soxr_clear(m_handle->soxr);
    m_holds_signal = false;
    return produced;
}

// ---------------------------------------------------------------------------------------------

ResampleDriver ResampleDriver::passthrough(std::size_t chunk) {
    ResampleDriver d;
    d.m_passthrough.reserve(chunk);
    d.m_chunk = chunk;
    return d;
}

ResampleDriver ResampleDriver::resampling(std::unique_ptr<Resampler> resampler, std::size_t chunk,
                                          std::size_t input_chunk) {
    ResampleDriver d;
    d.install_resampler(std::move(resampler), chunk, input_chunk);
    return d;
}

void ResampleDriver::push(float sample) {
    if (m_resampler) m_input.push(sample);
    else m_passthrough.push_back(sample);
}

qrt::Expected<bool, ResampleError> ResampleDriver::process() {
    if (!m_resampler) return false;
    bool any = false;
    const std::size_t needed = m_resampler->input_frames_next();
    // With 4,000 samples queued and a chunk of 1,920, two steps run and 160 samples stay for the
    // next call or for flush().
    while (m_input.size() >= needed) {
        auto produced = m_resampler->step(m_input.data(), needed, m_output_buffer, m_output);
        // The samples of a step leave the queue whether or not it succeeded.
        m_input.pop(needed);
        if (!produced) return qrt::unexpected(std::move(produced).error());
        if (*produced > 0) any = true;
    }
    return any;
}

qrt::Expected<bool, ResampleError> ResampleDriver::flush() {
    if (!m_resampler) return false;
    if (m_input.empty()) {
        // No step; only what the filter still holds of earlier steps comes out.
        if (!m_resampler->holds_signal()) return false;
        auto tail = m_resampler->drain(m_output_buffer, m_output);
        if (!tail) return qrt::unexpected(std::move(tail).error());
        return *tail > 0;
    }
    const std::size_t needed = m_resampler->input_frames_next();
    // The queue is copied out so that it can be padded in place. If process() was not called first
    // and more than one chunk is queued, all of it goes in unpadded and step() loops until soxr
    // has taken it.
    m_input_buffer.assign(m_input.data(), m_input.data() + m_input.size());
    m_input.clear();
    if (m_input_buffer.size() < needed) m_input_buffer.resize(needed, 0.0f);
    auto produced = m_resampler->step(m_input_buffer.data(), m_input_buffer.size(), m_output_buffer, m_output);
    m_input_buffer.clear();
    if (!produced) return qrt::unexpected(std::move(produced).error());
    auto tail = m_resampler->drain(m_output_buffer, m_output);
    if (!tail) return qrt::unexpected(std::move(tail).error());
    return *produced + *tail > 0;
}

std::optional<std::vector<float>> ResampleDriver::take_chunk(std::size_t n, bool final) {
    if (m_resampler) {
        // The caller's `n` is ignored while resampling; the length given at installation decides.
        const std::size_t want = m_chunk;
        if (m_output.size() >= want && want > 0) return m_output.take(want);
        if (final && !m_output.empty()) return m_output.take(m_output.size());
        return std::nullopt;
    }
    // A zero length must not match, or a caller looping until nothing is returned would receive
    // empty chunks forever.
    if (n > 0 && m_passthrough.size() >= n) {
        std::vector<float> chunk(m_passthrough.begin(), m_passthrough.begin() + static_cast<std::ptrdiff_t>(n));
        m_passthrough.erase(m_passthrough.begin(), m_passthrough.begin() + static_cast<std::ptrdiff_t>(n));
        return chunk;
    }
    if (final && !m_passthrough.empty()) {
        std::vector<float> chunk;
        // Swapping hands over the storage without copying and leaves the queue empty.
        chunk.swap(m_passthrough);
        return chunk;
    }
    return std::nullopt;
}

std::size_t ResampleDriver::pending_output() const noexcept {
    return m_resampler ? m_output.size() : m_passthrough.size();
}

std::size_t ResampleDriver::pending_input() const noexcept { return m_resampler ? m_input.size() : 0; }

void ResampleDriver::set_passthrough(std::size_t chunk) {
    m_resampler.reset();
    m_input.clear();
    m_input_buffer = {};
    m_output_buffer = {};
    m_output.clear();
    m_passthrough.clear();
    m_passthrough.reserve(chunk);
    m_chunk = chunk;
}

void ResampleDriver::install_resampler(std::unique_ptr<Resampler> resampler, std::size_t chunk,
                                       std::size_t input_chunk) {
    m_passthrough = {};
    const std::size_t in = std::max<std::size_t>(input_chunk, 1);
    // Read before the move below, which leaves `resampler` null.
    const std::size_t out_max = resampler->output_frames_max();
    m_resampler = std::move(resampler);
    m_chunk = chunk;
    m_input_chunk = input_chunk;
    m_input_buffer = {};
    m_input_buffer.reserve(in);
    m_output_buffer.assign(out_max, 0.0f);
    m_input.clear();
    m_input.reserve(2 * in);
    // Reserved but not cleared, so output made before a change of resampler can still be taken.
    m_output.reserve(2 * std::max(out_max, chunk));
}

} // namespace resampler
