// The built-in DTLN echo canceller: two neural models (a spectral mask model and a
// time-domain frame model) run by ONNX Runtime on 512-sample blocks every 128 samples at
// 16,000 Hz. A canceller belongs to one capture task and is used from one thread at a time;
// its sessions are private, its FFT plans shared. All sessions live in one process-wide
// ONNX Runtime environment that is never torn down.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aec/real_fft.h"
#include "runtime/expected.h"

namespace aec {

// Log wiring: the canceller runs inside the capture stream.
inline constexpr std::string_view log_target = "audio_actual::capture::stream";
inline constexpr std::string_view event_init_failed = "aec_init_failed";
inline constexpr std::string_view event_failed = "aec_failed";
inline constexpr std::string_view field_error_message = "error.message";

// Graph interface of both models: three inputs bound by position, outputs taken by name.
inline constexpr std::string_view frame_output_name = "Identity";
inline constexpr std::string_view state_output_name = "Identity_1";

inline constexpr std::size_t block_length = 512;
inline constexpr std::size_t hop_length = 128;
inline constexpr std::size_t spectrum_bins = block_length / 2 + 1;
inline constexpr std::size_t state_values = 1 * 2 * 128 * 2; // [1, 2, 128, 2]
inline constexpr std::uint32_t sample_rate_hz = 16000;

// An ONNX Runtime failure: its error code (OrtErrorCode) and message.
struct OrtFailure {
    int code = 0;
    std::string message;
    std::string debug_string() const; // ORT_INVALID_ARGUMENT: "message"
};

// Building a model session failed; ONNX Runtime's error is the only cause.
struct ModelLoadError {
    OrtFailure ort;
    std::string debug_string() const; // Ort(...)
};

enum class ShapeErrorKind { IncompatibleShape };

class EchoCancellerError {
public:
    enum class Kind { DovrOnnxError, OrtError, FftError, ShapeError, MissingOutput };

    static EchoCancellerError dovr_onnx(ModelLoadError error);
    static EchoCancellerError ort(OrtFailure failure);
    static EchoCancellerError fft(FftFault fault);
    static EchoCancellerError shape(ShapeErrorKind kind);
    static EchoCancellerError missing_output(std::string_view name);

    Kind kind() const { return m_kind; }
    // What the logs show: the variant name and its payload in parentheses, e.g.
    // MissingOutput("Identity_1") or DovrOnnxError(Ort(ORT_INVALID_PROTOBUF: "...")).
    std::string debug_string() const;

private:
    EchoCancellerError(Kind kind, std::string payload) : m_kind(kind), m_payload(std::move(payload)) {}
    Kind m_kind;
    std::string m_payload; // already rendered
};

std::string_view kind_name(EchoCancellerError::Kind kind);

// One output of a model run: its name and its float values (owned by the run, valid until
// the next run of the same model).
struct RunOutput {
    std::string_view name;
    std::span<const float> values;
};

// The named outputs of one run; fixed capacity so that a run allocates nothing.
class RunOutputs {
public:
    static constexpr std::size_t capacity = 8;
    void clear() { m_count = 0; }
    bool add(RunOutput output); // false when full
    std::size_t size() const { return m_count; }
    // Removes and returns the output with this name.
    std::optional<RunOutput> take(std::string_view name);

private:
    RunOutput m_items[capacity]{};
    std::size_t m_count = 0;
};

// Removes and returns the "Identity_1" output (the next recurrent state), or
// MissingOutput("Identity_1") when the run did not return it.
qrt::Expected<RunOutput, EchoCancellerError> take_state_output(RunOutputs& outputs);

// Copies `block` into `frame` (equal lengths, a broken invariant otherwise), runs the forward
// transform into `spectrum` (bins = length / 2 + 1) and writes |bin| into `magnitudes`.
// The buffers must come from AlignedBuffer (the plans use SIMD).
std::optional<EchoCancellerError> spectrum_magnitudes(const RealFft& forward,
                                                      std::span<const float> block,
                                                      std::span<float> frame,
                                                      std::span<std::complex<float>> spectrum,
                                                      std::span<float> magnitudes);

// Model runs since the build, for diagnostics and tests.
struct ModelRunCounts {
    std::uint64_t mask = 0;
    std::uint64_t frame = 0;
};

class DtlnCanceller {
public:
    DtlnCanceller(DtlnCanceller&&) noexcept;
    DtlnCanceller& operator=(DtlnCanceller&&) noexcept;
    ~DtlnCanceller();

    ModelRunCounts run_counts() const;

    struct Impl;

private:
    explicit DtlnCanceller(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;

    friend qrt::Expected<DtlnCanceller, EchoCancellerError> make_echo_canceller(
        std::span<const std::byte>, std::span<const std::byte>);
    friend qrt::Expected<std::vector<float>, EchoCancellerError> cancel_echo(
        DtlnCanceller&, std::span<const float>, std::span<const float>);
    friend void reset_echo_canceller(DtlnCanceller&);
};

// Builds a canceller from the two model images (mask model, frame model); the frame model is
// loaded only when the mask model loaded. Logs nothing.
qrt::Expected<DtlnCanceller, EchoCancellerError> make_echo_canceller(std::span<const std::byte> mask_model,
                                                                     std::span<const std::byte> frame_model);

// As make_echo_canceller, but a failure is logged as "aec_init_failed" and yields nothing.
std::optional<DtlnCanceller> build_echo_canceller(std::span<const std::byte> mask_model,
                                                  std::span<const std::byte> frame_model);

// The canceller with the models built into the program.
std::optional<DtlnCanceller> build_echo_canceller();

// Whether this build carries the models (a build without them runs without a canceller).
bool echo_models_embedded();

// Cancels the far end's echo from the first n = min(|mic|, |far|) samples; returns n samples.
// Whole hops of 128 samples are processed; samples after the last whole hop stay zero. When
// the result's peak exceeds 1.0 it is scaled by 0.99 / peak. On an error the call ends at
// once; blocks and states keep what the finished hops left.
qrt::Expected<std::vector<float>, EchoCancellerError> cancel_echo(DtlnCanceller& canceller,
                                                                  std::span<const float> mic,
                                                                  std::span<const float> far);

// Zeroes both recurrent states and the three sliding blocks; sessions and plans stay.
void reset_echo_canceller(DtlnCanceller& canceller);

} // namespace aec
