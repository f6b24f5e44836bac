// One ONNX Runtime session of the canceller with its inputs bound once to persistent
// buffers, so that a run allocates nothing of ours. Used from one thread at a time.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aec/echo_canceller.h"

namespace aec::detail {

// The process-wide environment; made on first use and never destroyed, so that it outlives
// every session. Its log messages go to the "ort" log target.
Ort::Env& ort_env();

// Session options of every canceller session: one intra-op and one inter-op thread, all
// graph optimisations, sequential execution on the CPU.
Ort::SessionOptions canceller_session_options();

OrtFailure failure_of(const Ort::Exception& e);

struct TensorBinding {
    std::span<float> buffer;
    std::vector<std::int64_t> shape;
};

class ModelSession {
public:
    // Creates the session from the model image in memory.
    static qrt::Expected<ModelSession, OrtFailure> create(std::span<const std::byte> model);

    // Binds the graph inputs by position to persistent buffers that outlive the session.
    void bind_inputs(const std::array<TensorBinding, 3>& inputs);
    // Lets the named output be written straight into `binding.buffer` when the graph declares
    // exactly that shape; otherwise ONNX Runtime allocates it and the run reports its values.
    void bind_output(std::string_view name, const TensorBinding& binding);

    // Runs the model on the bound inputs; every graph output is reported in `outputs`.
    std::optional<EchoCancellerError> run(RunOutputs& outputs);

    std::size_t input_count() const { return m_input_names.size(); }
    const std::vector<std::string>& output_names() const { return m_output_name_storage; }

private:
    explicit ModelSession(Ort::Session session);

    Ort::Session m_session;
    Ort::RunOptions m_run_options;
    std::vector<std::string> m_input_name_storage;
    std::vector<const char*> m_input_names;
    std::vector<std::string> m_output_name_storage;
    std::vector<const char*> m_output_names;
    std::vector<std::vector<std::int64_t>> m_declared_output_shapes;
    std::vector<Ort::Value> m_inputs;
    std::vector<Ort::Value> m_outputs;
    std::vector<std::span<float>> m_bound_outputs; // empty span: allocated by the runtime
};

} // namespace aec::detail
