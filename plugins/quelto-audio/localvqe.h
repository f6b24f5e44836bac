// The LocalVQE echo canceller: a shared library opened at run time (QUELTO_LOCALVQE_LIB)
// with a model file (QUELTO_LOCALVQE_MODEL) whose SHA-256 digest is fixed at build time.
// The engine cuts the caller's frames into the library's hops and returns the processed
// samples one hop late. It owns the opened library and closes it when released.
#pragma once

#include "quelto_audio/echo_engine.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelto_audio {

namespace detail {
struct LocalVqeLibrary;
}

// The SHA-256 digest (64 lower-case hex digits) the model file must have; empty when the
// build was configured without one, and then no model is accepted.
std::string_view expected_model_digest();

class LocalVqeEngine final : public EchoEngine {
public:
    ~LocalVqeEngine() override;
    LocalVqeEngine(const LocalVqeEngine&) = delete;
    LocalVqeEngine& operator=(const LocalVqeEngine&) = delete;

    std::vector<float> process(std::span<const float> mic, std::span<const float> far) override;
    void reset() override;

    std::size_t hop() const { return m_hop; }
    // Microphone samples waiting for a whole hop.
    std::size_t pending_samples() const { return m_pending_mic.size(); }

    LocalVqeEngine(std::unique_ptr<detail::LocalVqeLibrary> library, void* handle, std::size_t hop);

private:
    std::unique_ptr<detail::LocalVqeLibrary> m_library;
    void* m_handle;
    std::size_t m_hop;
    std::vector<float> m_pending_mic;
    std::vector<float> m_pending_far;
    std::deque<float> m_output; // always m_hop - pending samples long between calls
    std::vector<float> m_scratch;
};

using LocalVqeLoad = std::variant<std::unique_ptr<LocalVqeEngine>, EngineError>;

// Loads the library and the model (both raw paths; absent or empty means unset), checks the
// model's digest before the library is opened and that the engine runs at 16 kHz.
LocalVqeLoad load_localvqe_engine(const std::optional<std::string>& library_path,
                                  const std::optional<std::string>& model_path);

} // namespace quelto_audio
