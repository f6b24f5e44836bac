// Real single-precision FFTs on FFTW (fftw3f). Plans are made once per (length, direction)
// by a process-wide cache under a mutex, because FFTW's planner is not thread-safe; a plan
// is immutable afterwards and may be executed from any thread at once (FFTW's new-array
// execute functions are thread-safe). Transforms are unnormalised in both directions.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace aec {

// Why a transform refused its buffers.
struct FftFault {
    std::string what;
};

// A zero-filled buffer with FFTW's SIMD alignment; every buffer handed to a plan is one.
template <class T>
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t size);
    std::span<T> span() { return {m_data.get(), m_size}; }
    std::span<const T> span() const { return {m_data.get(), m_size}; }
    T* data() { return m_data.get(); }
    const T* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    void fill_zero();

private:
    struct Free {
        void operator()(T* p) const;
    };
    std::unique_ptr<T[], Free> m_data;
    std::size_t m_size = 0;
};

extern template class AlignedBuffer<float>;
extern template class AlignedBuffer<std::complex<float>>;

class RealFftPlan;

// Shared, immutable plans; obtained from the cache, cheap to copy.
class RealFft {
public:
    // Plans for this length (even, > 0), made on first use and kept for the process.
    static RealFft forward(std::size_t length);
    static RealFft inverse(std::size_t length);

    std::size_t length() const;
    std::size_t bins() const { return length() / 2 + 1; }

    // length real samples -> length/2 + 1 bins. The input is left intact.
    std::optional<FftFault> forward(std::span<const float> input,
                                    std::span<std::complex<float>> output) const;
    // length/2 + 1 bins -> length real samples (not scaled). The imaginary parts of the first
    // and last bin must be zero; the input is left intact.
    std::optional<FftFault> inverse(std::span<const std::complex<float>> input,
                                    std::span<float> output) const;

private:
    explicit RealFft(std::shared_ptr<const RealFftPlan> plan) : m_plan(std::move(plan)) {}
    std::shared_ptr<const RealFftPlan> m_plan;
};

} // namespace aec
