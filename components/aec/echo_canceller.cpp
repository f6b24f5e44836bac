/*
 * Removes the far end's echo from microphone audio in hops of 128 samples and returns failures as
 * values. cancel_echo cuts its input into hops; for each, Impl::hop slides the input windows, lets
 * the mask model filter the microphone spectrum, passes the result in the time domain to the frame
 * model and overlap-adds what comes out. The sessions work directly on buffers of Impl, so bind()
 * has to run before the first hop and the buffers must keep their addresses. Windows and recurrent
 * states last from call to call: a stream's audio must arrive in order, with a reset before an
 * unrelated stream.
 */
#include "aec/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "aec/detail/embedded_models.h"
#include "aec/detail/ort_session.h"
#include "log/log.h"

namespace aec {

// ---- errors ---------------------------------------------------------------------------------

namespace {

// Not "quoted": with <iomanip> in sight, argument-dependent lookup would pick std::quoted.
std::string debug_quoted(std::string_view text) {
    // Quotes and backslashes get a backslash and a line break becomes the two characters \n, which
    // keeps a multi-line message on one log line. Other control characters pass unchanged.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string OrtFailure::debug_string() const {
    // Indexed by the OrtErrorCode value, so the order must follow that enumeration: code 7 gives
    // ORT_INVALID_PROTOBUF. Codes outside 0 to 11 become ORT_UNKNOWN.
    static constexpr std::string_view names[] = {
        "ORT_OK",           "ORT_FAIL",          "ORT_INVALID_ARGUMENT", "ORT_NO_SUCHFILE",
        "ORT_NO_MODEL",     "ORT_ENGINE_ERROR",  "ORT_RUNTIME_EXCEPTION", "ORT_INVALID_PROTOBUF",
        "ORT_MODEL_LOADED", "ORT_NOT_IMPLEMENTED", "ORT_INVALID_GRAPH",  "ORT_EP_FAIL"};
    const std::string_view name =
        code >= 0 && static_cast<std::size_t>(code) < std::size(names) ? names[code] : "ORT_UNKNOWN";
    return std::string(name) + ": " + debug_quoted(message);
}

std::string ModelLoadError::debug_string() const { return "Ort(" + ort.debug_string() + ")"; }

std::string_view kind_name(EchoCancellerError::Kind kind) {
    // Without a default case, compilers can warn when a new kind has no name here.
    switch (kind) {
    case EchoCancellerError::Kind::DovrOnnxError: return "DovrOnnxError";
    case EchoCancellerError::Kind::OrtError: return "OrtError";
    case EchoCancellerError::Kind::FftError: return "FftError";
    case EchoCancellerError::Kind::ShapeError: return "ShapeError";
    case EchoCancellerError::Kind::MissingOutput: return "MissingOutput";
    }
    return "?";
}

// The cause is rendered to text at once; afterwards its code and message can no longer be read
// separately from the error.
EchoCancellerError EchoCancellerError::dovr_onnx(ModelLoadError error) {
    return {Kind::DovrOnnxError, error.debug_string()};
}
EchoCancellerError EchoCancellerError::ort(OrtFailure failure) {
    return {Kind::OrtError, failure.debug_string()};
}
EchoCancellerError EchoCancellerError::fft(FftFault fault) { return {Kind::FftError, debug_quoted(fault.what)}; }
// The argument is ignored because the enumeration has a single value; a second one would need its
// own text here.
EchoCancellerError EchoCancellerError::shape(ShapeErrorKind) { return {Kind::ShapeError, "IncompatibleShape"}; }
EchoCancellerError EchoCancellerError::missing_output(std::string_view name) {
    return {Kind::MissingOutput, debug_quoted(name)};
}

std::string EchoCancellerError::debug_string() const {
    return std::string(kind_name(m_kind)) + "(" + m_payload + ")";
}

// ---- run outputs ----------------------------------------------------------------------------

bool RunOutputs::add(RunOutput output) {
    if (m_count == capacity) return false;
    m_items[m_count++] = output;
    return true;
}

std::optional<RunOutput> RunOutputs::take(std::string_view name) {
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_items[i].name != name) continue;
        RunOutput found = m_items[i];
        // Closes the gap and keeps the order: taking the first of A, B, C leaves B, C. The
        // returned item is a view, so removing it does not touch the values it points to.
        std::move(m_items + i + 1, m_items + m_count, m_items + i);
        --m_count;
        return found;
    }
    return std::nullopt;
}

qrt::Expected<RunOutput, EchoCancellerError> take_state_output(RunOutputs& outputs) {
    if (auto state = outputs.take(state_output_name)) return *state;
    return qrt::unexpected(EchoCancellerError::missing_output(state_output_name));
}

// ---- spectrum -------------------------------------------------------------------------------

std::optional<EchoCancellerError> spectrum_magnitudes(const RealFft& forward,
                                                      std::span<const float> block,
                                                      std::span<float> frame,
                                                      std::span<std::complex<float>> spectrum,
                                                      std::span<float> magnitudes) {
    // A longer block would be copied past the end of the frame, so unequal lengths are treated as
    // a programming error and not returned as a failure.
    if (block.size() != frame.size()) qlog::panic("spectrum_magnitudes: block and frame lengths differ");
    if (magnitudes.size() < spectrum.size()) qlog::panic("spectrum_magnitudes: magnitude array too short");
    // The transform gets this copy, so the sliding block stays intact for the next hop whatever
    // happens to the transform's input.
    std::copy(block.begin(), block.end(), frame.begin());
    if (auto fault = forward.forward(frame, spectrum)) return EchoCancellerError::fft(std::move(*fault));
    // A bin of 3+4i gives 5. Entries of `magnitudes` beyond the spectrum's length are not written.
    for (std::size_t k = 0; k < spectrum.size(); ++k)
        magnitudes[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    return std::nullopt;
}

// ---- the canceller --------------------------------------------------------------------------

namespace {

// The element counts of these shapes must equal the sizes of the buffers bound with them: 257, 512
// and 1 * 2 * 128 * 2 = 512.
const std::vector<std::int64_t> spectrum_shape{1, 1, static_cast<std::int64_t>(spectrum_bins)};
const std::vector<std::int64_t> frame_shape{1, 1, static_cast<std::int64_t>(block_length)};
const std::vector<std::int64_t> state_shape{1, 2, 128, 2};

// Drops the oldest hop and appends `fresh` (or zeros when empty) at the end.
void slide(AlignedBuffer<float>& block, std::span<const float> fresh) {
    float* b = block.data();
    // Source and destination overlap (values 128 to 511 move to 0 to 383), which memmove allows
    // and memcpy does not. A non-empty `fresh` must hold exactly one hop, or the copy below would
    // run past the block.
    std::memmove(b, b + hop_length, (block_length - hop_length) * sizeof(float));
    float* tail = b + block_length - hop_length;
    if (fresh.empty())
        std::fill(tail, tail + hop_length, 0.0f);
    else
        std::copy(fresh.begin(), fresh.end(), tail);
}

// Copies a model output of exactly `dst.size()` values into `dst`.
std::optional<EchoCancellerError> copy_output(const RunOutput& out, std::span<float> dst) {
    if (out.values.size() != dst.size()) return EchoCancellerError::shape(ShapeErrorKind::IncompatibleShape);
    // When the runtime wrote straight into the bound buffer, the values are already in place; the
    // copy is for an output that lies elsewhere.
    if (out.values.data() != dst.data()) std::copy(out.values.begin(), out.values.end(), dst.begin());
    return std::nullopt;
}

} // namespace

// Lives on the heap behind DtlnCanceller's pointer, so moving a canceller leaves every bound
// buffer where it is.
struct DtlnCanceller::Impl {
    Impl(detail::ModelSession mask, detail::ModelSession frame)
        : mask_model(std::move(mask)), frame_model(std::move(frame)) {}

    detail::ModelSession mask_model;
    detail::ModelSession frame_model;
    RealFft forward = RealFft::forward(block_length);
    RealFft inverse = RealFft::inverse(block_length);

    AlignedBuffer<float> mic_block{block_length};
    AlignedBuffer<float> far_block{block_length};
    AlignedBuffer<float> out_block{block_length};
    AlignedBuffer<float> mask_state{state_values};
    AlignedBuffer<float> frame_state{state_values};

    // Scratch, made once: the model inputs are bound to these buffers for good.
    AlignedBuffer<float> transform_input{block_length};
    // The mask is applied to mic_spectrum in place; far_spectrum is needed only for its
    // magnitudes.
    AlignedBuffer<std::complex<float>> mic_spectrum{spectrum_bins};
    AlignedBuffer<std::complex<float>> far_spectrum{spectrum_bins};
    AlignedBuffer<float> mic_magnitudes{spectrum_bins};
    AlignedBuffer<float> far_magnitudes{spectrum_bins};
    AlignedBuffer<float> masked_frame{block_length};
    AlignedBuffer<float> far_frame{block_length};
    AlignedBuffer<float> mask{spectrum_bins};
    AlignedBuffer<float> output_frame{block_length};
    // Kept apart from the current states because a run reads the old state while it writes the new
    // one.
    AlignedBuffer<float> next_mask_state{state_values};
    AlignedBuffer<float> next_frame_state{state_values};
    RunOutputs outputs;
    ModelRunCounts counts;

    void bind() {
        // Position decides the meaning: mic, state, far. Mic and far have the same shape, so
        // swapping them would raise no shape error.
        mask_model.bind_inputs({{{mic_magnitudes.span(), spectrum_shape},
                                 {mask_state.span(), state_shape},
                                 {far_magnitudes.span(), spectrum_shape}}});
        mask_model.bind_output(frame_output_name, {mask.span(), spectrum_shape});
        mask_model.bind_output(state_output_name, {next_mask_state.span(), state_shape});
        frame_model.bind_inputs({{{masked_frame.span(), frame_shape},
                                  {frame_state.span(), state_shape},
                                  {far_frame.span(), frame_shape}}});
        frame_model.bind_output(frame_output_name, {output_frame.span(), frame_shape});
        frame_model.bind_output(state_output_name, {next_frame_state.span(), state_shape});
    }

    void reset() {
        // out_block is included because it still holds the unfinished overlap of earlier hops,
        // which would otherwise sound in the next stream. Scratch buffers are rewritten by each
        // hop, and the run counts stay.
        for (auto* b : {&mic_block, &far_block, &out_block, &mask_state, &frame_state}) b->fill_zero();
    }

    // Runs one model and copies its two outputs: "Identity" into `primary`, "Identity_1"
    // over the recurrent `state`.
    std::optional<EchoCancellerError> run(detail::ModelSession& model, std::span<float> primary,
                                          AlignedBuffer<float>& state) {
        // The recurrent state is overwritten last, after both outputs were found and the primary
        // one was copied, so a failure on the way leaves the old state in place.
        if (auto error = model.run(outputs)) return error;
        auto out = outputs.take(frame_output_name);
        if (!out) return EchoCancellerError::missing_output(frame_output_name);
        auto next_state = take_state_output(outputs);
        if (!next_state) return next_state.error();
        if (auto error = copy_output(*out, primary)) return error;
        return copy_output(*next_state, state.span());
    }

    std::optional<EchoCancellerError> hop(std::span<const float> mic, std::span<const float> far,
                                          std::span<float> result) {
        // `mic` and `far` hold 128 samples each. After the slide each block has the newest 512
        // samples, 384 of them from earlier hops.
        slide(mic_block, mic);
        slide(far_block, far);
        if (auto e = spectrum_magnitudes(forward, mic_block.span(), transform_input.span(),
                                         mic_spectrum.span(), mic_magnitudes.span()))
            return e;
        if (auto e = spectrum_magnitudes(forward, far_block.span(), transform_input.span(),
                                         far_spectrum.span(), far_magnitudes.span()))
            return e;

        // Counted before the run, so a failed run counts too.
        ++counts.mask;
        if (auto e = run(mask_model, mask.span(), mask_state)) return e;

        // A real gain changes a bin's magnitude and keeps its phase: 0.5 turns 3+4i into 1.5+2i.
        for (std::size_t k = 0; k < spectrum_bins; ++k) mic_spectrum[k] *= mask[k];
        if (auto fault = inverse.inverse(mic_spectrum.span(), masked_frame.span()))
            return EchoCancellerError::fft(std::move(*fault));
        // A forward and an inverse transform together multiply the signal by 512; this scale
        // brings it back to its original level.
        constexpr float scale = 1.0f / static_cast<float>(block_length);
        for (std::size_t i = 0; i < block_length; ++i) masked_frame[i] *= scale;
        // The frame model reads far_frame, the buffer its third input is bound to, and not the
        // sliding block.
        std::copy(far_block.data(), far_block.data() + block_length, far_frame.data());

        ++counts.frame;
        if (auto e = run(frame_model, output_frame.span(), frame_state)) return e;

        // Overlap-add: the slide drops the 128 samples returned by the previous hop and opens 128
        // zeros at the end, then the whole new frame is added. A sample collects parts of four
        // frames (512 / 128) while it moves to the front.
        slide(out_block, {});
        for (std::size_t i = 0; i < block_length; ++i) out_block[i] += output_frame[i];
        // Only the first 128 samples are complete. They line up with the mic samples of three hops
        // before, so the output lags the input by 384 samples, 24 ms at 16,000 Hz.
        std::copy(out_block.data(), out_block.data() + hop_length, result.begin());
        return std::nullopt;
    }
};

DtlnCanceller::DtlnCanceller(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl.
// A moved-from canceller has no Impl and must not be used until it is assigned again.
DtlnCanceller::DtlnCanceller(DtlnCanceller&&) noexcept = default;
DtlnCanceller& DtlnCanceller::operator=(DtlnCanceller&&) noexcept = default;
DtlnCanceller::~DtlnCanceller() = default;

ModelRunCounts DtlnCanceller::run_counts() const { return m_impl->counts; }

qrt::Expected<DtlnCanceller, EchoCancellerError> make_echo_canceller(std::span<const std::byte> mask_model,
                                                                     std::span<const std::byte> frame_model) {
    // Plans first (shared, cached), then the sessions; the frame model only after the mask model.
    (void)RealFft::forward(block_length);
    (void)RealFft::inverse(block_length);
    auto mask = detail::ModelSession::create(mask_model);
    if (!mask) return qrt::unexpected(EchoCancellerError::dovr_onnx({mask.error()}));
    auto frame = detail::ModelSession::create(frame_model);
    if (!frame) return qrt::unexpected(EchoCancellerError::dovr_onnx({frame.error()}));
    // Checked before binding, which supplies exactly three tensors. The failure takes the form of
    // a load error, so callers handle one kind for everything that can go wrong with a model.
    for (auto* session : {&*mask, &*frame}) {
        if (session->input_count() != 3)
            return qrt::unexpected(EchoCancellerError::dovr_onnx(
                {{ORT_INVALID_GRAPH, "the model has " + std::to_string(session->input_count()) +
                                         " inputs, expected 3"}}));
    }
    auto impl = std::make_unique<DtlnCanceller::Impl>(std::move(*mask), std::move(*frame));
    // ONNX Runtime's C++ interface reports errors by throwing; here they become the returned
    // error. Exceptions of other types pass through.
    try {
        impl->bind();
    } catch (const Ort::Exception& e) {
        return qrt::unexpected(EchoCancellerError::dovr_onnx({detail::failure_of(e)}));
    }
    return DtlnCanceller(std::move(impl));
}

std::optional<DtlnCanceller> build_echo_canceller(std::span<const std::byte> mask_model,
                                                  std::span<const std::byte> frame_model) {
    auto built = make_echo_canceller(mask_model, frame_model);
    if (!built) {
        qlog::warn(log_target, event_init_failed, {{field_error_message, built.error().debug_string()}});
        return std::nullopt;
    }
    // The canceller can only be moved, so the value is taken from an rvalue.
    return std::move(built).value();
}

std::optional<DtlnCanceller> build_echo_canceller() {
    return build_echo_canceller(detail::embedded_mask_model(), detail::embedded_frame_model());
}

bool echo_models_embedded() {
    // Both images are needed, so one alone counts as none. A true answer says only that they are
    // not empty, not that they load.
    return !detail::embedded_mask_model().empty() && !detail::embedded_frame_model().empty();
}

qrt::Expected<std::vector<float>, EchoCancellerError> cancel_echo(DtlnCanceller& canceller,
                                                                  std::span<const float> mic,
                                                                  std::span<const float> far) {
    const std::size_t n = std::min(mic.size(), far.size());
    std::vector<float> result(n, 0.0f);
    auto& impl = *canceller.m_impl;
    // With n = 300 there are 2 hops, and samples 256 to 299 stay zero. They are not kept for the
    // next call either, so a continuous stream should come in multiples of 128.
    const std::size_t hops = n / hop_length;
    for (std::size_t h = 0; h < hops; ++h) {
        const std::size_t start = h * hop_length;
        // On an error the output of the hops already finished in this call is dropped with
        // `result`.
        if (auto error = impl.hop(mic.subspan(start, hop_length), far.subspan(start, hop_length),
                                  std::span<float>(result).subspan(start, hop_length)))
            return qrt::unexpected(*std::move(error));
    }
    float peak = 0.0f;
    for (float v : result)
        if (std::abs(v) > peak) peak = std::abs(v); // NaN never compares greater
    // A peak of 1.25 gives a scale of 0.792 and brings the loudest sample to 0.99; a peak of
    // exactly 1.0 is left alone. The scale covers this call's samples only: it is not remembered,
    // and the overlap kept in out_block stays unscaled.
    if (peak > 1.0f) {
        const float scale = 0.99f / peak;
        for (float& v : result) v *= scale;
    }
    return result;
}

void reset_echo_canceller(DtlnCanceller& canceller) { canceller.m_impl->reset(); }

} // namespace aec
