/*
 * Loads an ONNX model from memory and runs it on float buffers that the caller owns. Creation
 * records the model's input and output names and the declared output shapes, which later binding
 * and running look up by index. Inputs must be bound before a run; binding outputs is optional,
 * because the runtime allocates those left unbound. Runtime exceptions from loading and running
 * come back as error values, and sessions share one process-wide environment whose log goes to
 * qlog.
 */
#include "aec/detail/ort_session.h"

#include <mutex>
#include <utility>

#include "log/log.h"

namespace aec::detail {

namespace {

constexpr std::string_view ort_log_target = "ort";

void forward_ort_log(void*, OrtLoggingLevel severity, const char* category, const char*,
                     const char* code_location, const char* message) {
    // Severities rise from verbose to fatal, so the first test also takes fatal messages as
    // errors, while info and verbose both become debug.
    const qlog::Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? qlog::Level::error
                              : severity == ORT_LOGGING_LEVEL_WARNING ? qlog::Level::warn
                                                                      : qlog::Level::debug;
    qlog::write(level, ort_log_target, message ? message : "",
                {{"category", category ? category : ""}, {"location", code_location ? code_location : ""}});
}

// Multiplies the dimensions: {1, 257} gives 257 and an empty shape gives 1. A zero or negative
// dimension, such as the -1 of a dynamic axis, makes the whole count 0 instead of wrapping to a
// huge unsigned number.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (auto d : shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
    return count;
}

} // namespace

Ort::Env& ort_env() {
    // Leaked on purpose: sessions may be dropped during static destruction.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quelto", forward_ort_log, nullptr);
    return *env;
}

Ort::SessionOptions canceller_session_options() {
    Ort::SessionOptions options;
    // One thread for both pools keeps the work on the thread that calls run.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    return options;
}

OrtFailure failure_of(const Ort::Exception& e) { return {static_cast<int>(e.GetOrtErrorCode()), e.what()}; }

qrt::Expected<ModelSession, OrtFailure> ModelSession::create(std::span<const std::byte> model) {
    if (model.empty()) return qrt::unexpected(OrtFailure{ORT_NO_MODEL, "no model image in this build"});
    try {
        // The constructor below also queries the runtime and can throw, so it is called inside the
        // same try block as the load.
        Ort::Session session(ort_env(), model.data(), model.size(), canceller_session_options());
        return ModelSession(std::move(session));
    } catch (const Ort::Exception& e) {
        return qrt::unexpected(failure_of(e));
    }
}

ModelSession::ModelSession(Ort::Session session) : m_session(std::move(session)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < m_session.GetInputCount(); ++i)
        m_input_name_storage.emplace_back(m_session.GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < m_session.GetOutputCount(); ++i) {
        m_output_name_storage.emplace_back(m_session.GetOutputNameAllocated(i, allocator).get());
        // Stays empty for an output that is not a float tensor. It is still pushed, so that index
        // i means the same output in the names, shapes, values and bound buffers.
        std::vector<std::int64_t> shape;
        auto type = m_session.GetOutputTypeInfo(i);
        if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
            auto info = type.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) shape = info.GetShape();
        }
        m_declared_output_shapes.push_back(std::move(shape));
    }
    // The pointers are taken only once the name storage is full, because growing it may move the
    // strings and leave earlier pointers dangling.
    for (auto& name : m_input_name_storage) m_input_names.push_back(name.c_str());
    for (auto& name : m_output_name_storage) m_output_names.push_back(name.c_str());
    m_outputs.resize(m_output_names.size());
    m_bound_outputs.resize(m_output_names.size());
}

// The tensors wrap the caller's memory without copying it, so the buffers must stay alive and in
// place for as long as runs use them. New samples written there are seen by the next run without
// binding again.
void ModelSession::bind_inputs(const std::array<TensorBinding, 3>& inputs) {
    static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    m_inputs.clear();
    for (const auto& in : inputs)
        m_inputs.push_back(Ort::Value::CreateTensor<float>(cpu, in.buffer.data(), in.buffer.size(),
                                                           in.shape.data(), in.shape.size()));
}

void ModelSession::bind_output(std::string_view name, const TensorBinding& binding) {
    static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (std::size_t i = 0; i < m_output_name_storage.size(); ++i) {
        if (m_output_name_storage[i] != name) continue;
        // The buffer is bound only if the declared shape equals the binding's and the buffer holds
        // exactly that many floats. A declared {-1, 257} does not match {1, 257}, so that output
        // is left to the runtime.
        if (m_declared_output_shapes[i] != binding.shape ||
            element_count(binding.shape) != binding.buffer.size())
            return; // dynamic or different: let the runtime allocate and check after the run
        m_outputs[i] = Ort::Value::CreateTensor<float>(cpu, binding.buffer.data(), binding.buffer.size(),
                                                       binding.shape.data(), binding.shape.size());
        m_bound_outputs[i] = binding.buffer;
    }
}

std::optional<EchoCancellerError> ModelSession::run(RunOutputs& outputs) {
    outputs.clear();
    // Run gets a single count for both input names and values, so a mismatch has to stop here or
    // the two arrays would be read to different lengths than they have.
    if (m_inputs.size() != m_input_names.size())
        return EchoCancellerError::ort(
            {ORT_INVALID_ARGUMENT, "the model takes " + std::to_string(m_input_names.size()) +
                                       " inputs, the canceller gives " + std::to_string(m_inputs.size())});
    try {
        // A null value asks the runtime to allocate the output. Without this reset, the tensor
        // allocated by the previous run would be passed back as a preallocated output, which fails
        // if a dynamic shape has changed.
        for (std::size_t i = 0; i < m_outputs.size(); ++i)
            if (m_bound_outputs[i].empty()) m_outputs[i] = Ort::Value{nullptr};
        m_session.Run(m_run_options, m_input_names.data(), m_inputs.data(), m_inputs.size(),
                      m_output_names.data(), m_outputs.data(), m_outputs.size());
        for (std::size_t i = 0; i < m_outputs.size(); ++i) {
            std::span<const float> values = m_bound_outputs[i];
            // Bound outputs were matched for type and shape when bound, so only those allocated by
            // the runtime are checked here. Their values point into memory held by m_outputs,
            // which the next run releases.
            if (values.empty()) {
                Ort::Value& value = m_outputs[i];
                if (!value.IsTensor())
                    return EchoCancellerError::ort({ORT_INVALID_ARGUMENT, "output is not a tensor"});
                auto info = value.GetTensorTypeAndShapeInfo();
                if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                    return EchoCancellerError::ort({ORT_INVALID_ARGUMENT, "output is not a float tensor"});
                values = {value.GetTensorData<float>(), info.GetElementCount()};
            }
            outputs.add({m_output_name_storage[i], values});
        }
    } catch (const Ort::Exception& e) {
        return EchoCancellerError::ort(failure_of(e));
    }
    return std::nullopt;
}

} // namespace aec::detail
