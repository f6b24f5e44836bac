/*
 * Runs real FFTs through FFTW after checking that the buffers fit the plan. The factories fetch a
 * shared plan from a cache that creates it on first request; the transforms then check direction,
 * sizes and alignment, in that order, and execute without taking a lock. Unsuitable buffers come
 * back as an FftFault, whereas an invalid length or a failed planning panics.
 */
#include "aec/real_fft.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "log/log.h"

namespace aec {

template <class T>
AlignedBuffer<T>::AlignedBuffer(std::size_t size) : m_size(size) {
    // Size 0 still allocates one element, so a null result can only mean failure; size() keeps
    // reporting 0.
    void* raw = fftwf_malloc(sizeof(T) * (size == 0 ? 1 : size));
    if (raw == nullptr) throw std::bad_alloc();
    std::memset(raw, 0, sizeof(T) * (size == 0 ? 1 : size));
    m_data.reset(static_cast<T*>(raw));
}

template <class T>
void AlignedBuffer<T>::fill_zero() {
    // A default-constructed buffer has no memory, and memset must not be given a null pointer.
    if (m_data) std::memset(static_cast<void*>(m_data.get()), 0, sizeof(T) * m_size);
}

template <class T>
void AlignedBuffer<T>::Free::operator()(T* p) const {
    fftwf_free(p);
}

// The member bodies are visible only in this source file, so other element types would not link
// without an instantiation here.
template class AlignedBuffer<float>;
template class AlignedBuffer<std::complex<float>>;

class RealFftPlan {
public:
    // The caller must hold planner_mutex(), as cached_plan does. Locking here as well would
    // deadlock, because std::mutex is not recursive. The scratch buffers die with the constructor,
    // so the plan may only be executed with arrays passed in explicitly.
    RealFftPlan(std::size_t length, bool forward) : m_length(length), m_forward(forward) {
        // Planned on aligned scratch so that execution needs aligned buffers (SIMD codelets).
        AlignedBuffer<float> real(length);
        // Only the non-redundant half of a real signal's spectrum is stored: 512 samples give 257
        // bins.
        AlignedBuffer<std::complex<float>> spectrum(length / 2 + 1);
        const int n = static_cast<int>(length);
        auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
        // FFTW's complex-to-real transforms may overwrite their input unless told to preserve it;
        // the out-of-place real-to-complex ones keep it by default. The const inputs of the
        // transforms below rely on both.
        m_plan = forward ? fftwf_plan_dft_r2c_1d(n, real.data(), bins, FFTW_ESTIMATE)
                         : fftwf_plan_dft_c2r_1d(n, bins, real.data(),
                                                 FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
        if (m_plan == nullptr) qlog::panic("fftw refused to plan a real transform");
    }
    ~RealFftPlan() {
        // Destroying a plan touches the planner's shared state, so it needs the same lock as
        // planning.
        std::lock_guard lock(planner_mutex());
        fftwf_destroy_plan(m_plan);
    }
    RealFftPlan(const RealFftPlan&) = delete;
    RealFftPlan& operator=(const RealFftPlan&) = delete;

    static std::mutex& planner_mutex() {
        static std::mutex mutex;
        return mutex;
    }

    std::size_t m_length;
    bool m_forward;
    fftwf_plan m_plan = nullptr;
};

namespace {

std::shared_ptr<const RealFftPlan> cached_plan(std::size_t length, bool forward) {
    // With an even length the last bin is the Nyquist bin, which the inverse transform requires to
    // be real. For length 7 the last of the 4 bins would be an ordinary complex one.
    if (length == 0 || length % 2 != 0) qlog::panic("real FFT length must be even and non-zero");
    // Kept for the life of the process: plans are few (one per length and direction).
    static auto* cache = new std::map<std::pair<std::size_t, bool>, std::shared_ptr<const RealFftPlan>>();
    // One lock covers both the map and FFTW's planner, so two threads asking for the same new
    // length cannot plan it twice.
    std::lock_guard lock(RealFftPlan::planner_mutex());
    auto& slot = (*cache)[{length, forward}];
    // If making the plan throws, the slot stays null and the next request tries again.
    if (!slot) slot = std::make_shared<const RealFftPlan>(length, forward);
    return slot;
}

bool aligned(const void* p) {
    // FFTW reports 0 for an address with full SIMD alignment. It takes a non-const pointer but
    // only inspects the address.
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

std::string length_fault(std::string_view which, std::size_t expected, std::size_t got) {
    return std::string(which) + " length " + std::to_string(got) + ", expected " +
           std::to_string(expected);
}

} // namespace

RealFft RealFft::forward(std::size_t length) { return RealFft(cached_plan(length, true)); }
RealFft RealFft::inverse(std::size_t length) { return RealFft(cached_plan(length, false)); }

std::size_t RealFft::length() const { return m_plan->m_length; }

std::optional<FftFault> RealFft::forward(std::span<const float> input,
                                         std::span<std::complex<float>> output) const {
    if (!m_plan->m_forward) return FftFault{"inverse plan used for a forward transform"};
    if (input.size() != length()) return FftFault{length_fault("input", length(), input.size())};
    if (output.size() != bins()) return FftFault{length_fault("output", bins(), output.size())};
    if (!aligned(input.data()) || !aligned(output.data()))
        return FftFault{"buffer not aligned for the plan"};
    // Input and output must not overlap, because the plan was made for separate arrays.
    fftwf_execute_dft_r2c(m_plan->m_plan, const_cast<float*>(input.data()),
                          reinterpret_cast<fftwf_complex*>(output.data()));
    return std::nullopt;
}

std::optional<FftFault> RealFft::inverse(std::span<const std::complex<float>> input,
                                         std::span<float> output) const {
    if (m_plan->m_forward) return FftFault{"forward plan used for an inverse transform"};
    if (input.size() != bins()) return FftFault{length_fault("input", bins(), input.size())};
    if (output.size() != length()) return FftFault{length_fault("output", length(), output.size())};
    if (!aligned(input.data()) || !aligned(output.data()))
        return FftFault{"buffer not aligned for the plan"};
    // A real signal's spectrum has real DC and Nyquist bins; anything else (NaN included)
    // would be silently dropped by the transform.
    if (!(input.front().imag() == 0.0f) || !(input.back().imag() == 0.0f))
        return FftFault{"non-zero imaginary part at the first or last bin"};
    // The const_cast relies on FFTW_PRESERVE_INPUT, set when the plan was made.
    fftwf_execute_dft_c2r(m_plan->m_plan,
                          reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(input.data())),
                          output.data());
    return std::nullopt;
}

} // namespace aec
