// Resampling driver of a capture lane: samples go in one at a time, fixed-length chunks at the
// target rate come out. The driver either passes samples through (device rate == target rate)
// or runs a band-limited resampler in steps of a fixed input chunk.
//
// The resampler is libsoxr with a linear-phase low-pass designed for the ratio, so nothing above
// the target's Nyquist frequency folds back into the output. Because that filter has a delay,
// flush() also drains the filter after the zero-padded last step: every input sample comes out.
//
// A driver belongs to one lane stream and is used from one thread at a time; it locks nothing.
#pragma once

#include "runtime/expected.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace resampler {

// The fastest relative ratio change the resampler is built for; it fixes the output bound.
inline constexpr double max_relative_ratio = 2.0;

struct ResampleError {
    enum class Kind { construction, processing };
    Kind kind;
    double ratio = 0.0;  // construction: the refused ratio
    std::string message; // processing: the resampler's own report

    // "invalid resample ratio: 0" or "resampler failed: <report>"
    std::string text() const;
};

// A first-in, first-out run of samples kept contiguous (a vector with a moving head), so that
// steps read and write whole blocks.
class SampleFifo {
public:
    std::size_t size() const noexcept { return m_buf.size() - m_head; }
    bool empty() const noexcept { return size() == 0; }
    const float* data() const noexcept { return m_buf.data() + m_head; }
    void push(float s) { m_buf.push_back(s); }
    void append(const float* p, std::size_t n) { m_buf.insert(m_buf.end(), p, p + n); }
    // Drops the first n samples.
    void pop(std::size_t n) noexcept;
    // Moves the first n samples into a new vector.
    std::vector<float> take(std::size_t n);
    void clear() noexcept {
        m_buf.clear();
        m_head = 0;
    }
    void reserve(std::size_t n) { m_buf.reserve(n); }

private:
    std::vector<float> m_buf;
    std::size_t m_head = 0;
};

// One-channel, fixed-input-chunk resampler at ratio r = target rate / device rate.
class Resampler {
public:
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double ratio() const noexcept { return m_ratio; }
    // Input consumed by every step.
    std::size_t input_frames_next() const noexcept { return m_input_chunk; }
    // floor(n * r * 2.0 + 10): what one step may return at most.
    std::size_t output_frames_max() const noexcept { return m_output_max; }
    // Current filter delay in output samples.
    double delay() const;
    // Input went in since the last drain, so some output may still be inside the filter.
    bool holds_signal() const noexcept { return m_holds_signal; }

    // One step over exactly input_frames_next() samples; appends the output to `out`.
    qrt::Expected<std::size_t, ResampleError> step(const float* in, std::size_t count,
                                                   std::vector<float>& scratch, SampleFifo& out);
    // Pushes out everything still inside the filter and makes the resampler ready for a fresh
    // signal. Appends to `out`; returns the count.
    qrt::Expected<std::size_t, ResampleError> drain(std::vector<float>& scratch, SampleFifo& out);

private:
    friend qrt::Expected<std::unique_ptr<Resampler>, ResampleError>
    make_lane_resampler(std::size_t input_chunk, double ratio);
    struct Handle;
    Resampler(std::unique_ptr<Handle> handle, std::size_t input_chunk, double ratio);

    std::unique_ptr<Handle> m_handle;
    std::size_t m_input_chunk;
    std::size_t m_output_max;
    double m_ratio;
    bool m_holds_signal = false;
};

// Builds the lane resampler for input chunk n (0 counts as 1) and ratio r. A ratio that is not
// a finite number above zero gives the construction error carrying it.
qrt::Expected<std::unique_ptr<Resampler>, ResampleError> make_lane_resampler(std::size_t input_chunk,
                                                                             double ratio);

class ResampleDriver {
public:
    // A pass-through driver with room for one chunk.
    static ResampleDriver passthrough(std::size_t chunk);
    // A resampling driver around `resampler` (new_resampling_driver).
    static ResampleDriver resampling(std::unique_ptr<Resampler> resampler, std::size_t chunk,
                                     std::size_t input_chunk);

    bool is_resampling() const noexcept { return m_resampler != nullptr; }
    const Resampler* resampler() const noexcept { return m_resampler.get(); }

    void push(float sample);
    // Runs every full input chunk; true when any output came. Pass-through: always false.
    qrt::Expected<bool, ResampleError> process();
    // Pads the queued input with zeros to one input chunk, runs it and drains the filter.
    // Nothing queued: no step; only what the filter still holds of earlier steps is drained
    // (nothing, and false, for a resampler that has seen no input since its last drain).
    qrt::Expected<bool, ResampleError> flush();
    // A chunk of the stored length (resampling) or of `n` (pass-through); with `final` whatever is
    // left when less than that; otherwise nothing.
    std::optional<std::vector<float>> take_chunk(std::size_t n, bool final);

    std::size_t pending_output() const noexcept;
    std::size_t pending_input() const noexcept;

    // Becomes an empty pass-through driver (queued samples are discarded).
    void set_passthrough(std::size_t chunk);
    // Installs `resampler`: queued input is discarded, queued output kept.
    void install_resampler(std::unique_ptr<Resampler> resampler, std::size_t chunk,
                           std::size_t input_chunk);

private:
    ResampleDriver() = default;

    // pass-through
    std::vector<float> m_passthrough;
    // resampling
    std::unique_ptr<Resampler> m_resampler;
    SampleFifo m_input;
    std::vector<float> m_input_buffer; // the zero-padded last step of a flush
    std::vector<float> m_output_buffer;
    SampleFifo m_output;
    std::size_t m_chunk = 0;
    std::size_t m_input_chunk = 0;
};

inline ResampleDriver new_resampling_driver(std::unique_ptr<Resampler> resampler, std::size_t chunk,
                                            std::size_t input_chunk) {
    return ResampleDriver::resampling(std::move(resampler), chunk, input_chunk);
}

} // namespace resampler
