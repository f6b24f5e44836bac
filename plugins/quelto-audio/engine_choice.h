// Which echo canceller a recording runs: the capture's built-in DTLN, or an in-process engine
// (LocalVQE). Read once per recording start; nothing here fails the start: every problem on
// the way to an engine falls back to DTLN with one warning.
#pragma once

#include "quelto_audio/echo_engine.h"
#include "quelto_audio/localvqe.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelto_audio {

inline constexpr const char* env_aec_engine = "QUELTO_AEC_ENGINE";
inline constexpr const char* env_localvqe_lib = "QUELTO_LOCALVQE_LIB";
inline constexpr const char* env_localvqe_model = "QUELTO_LOCALVQE_MODEL";

struct EchoChoiceInputs {
    std::string engine_name;
    std::optional<std::string> localvqe_lib;   // raw bytes; absent when unset or empty
    std::optional<std::string> localvqe_model; // raw bytes; absent when unset or empty
};

// The engine name is QUELTO_AEC_ENGINE when set (even empty) and valid UTF-8, else the stored
// "aec_engine" setting. The recording start calls this under the settings lock.
EchoChoiceInputs read_echo_choice_inputs(std::string_view aec_engine_setting);

// The error of choosing AEC3, which this build does not have.
EngineError aec3_unavailable();

using LocalVqeLoader = std::function<LocalVqeLoad(const std::optional<std::string>&,
                                                  const std::optional<std::string>&)>;

// Runs the choice and writes at most one log event. With echo control off: no engine and no
// event. Gives the in-process engine, or none when DTLN is to run (chosen or as fallback).
std::unique_ptr<EchoEngine> choose_echo_engine(const EchoChoiceInputs& inputs, bool echo_control,
                                               const LocalVqeLoader& loader = load_localvqe_engine);

} // namespace quelto_audio
