/*
 * Settles which echo canceller a recording gets, in two steps. The first copies the environment
 * and the stored setting into a plain struct; the second works from that struct alone and calls
 * the loader only for LocalVQE. A null result tells the caller to use the capture's own DTLN,
 * whether it was chosen, fallen back to, or echo control is off.
 */
#include "quelto_audio/engine_choice.h"

#include "text/utf8.h"
#include "quelto_audio/engines.h"
#include "log/log.h"
#include "quelto_audio/recording_strings.h"

#include <cstdlib>

namespace quelto_audio {
namespace {

std::optional<std::string> raw_env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset here, unlike the engine name below. The bytes are not
    // checked as UTF-8, since a path need not be text.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void announce(AecEngine engine) {
    qlog::info(log_target, msg_echo_canceller, {{"engine", aec_engine_log_name(engine)}});
}

// Only the error's own message shows, never its cause.
void fall_back(AecEngine engine, const EngineError& error) {
    qlog::warn(log_target, msg_echo_canceller_unavailable,
               {{"engine", aec_engine_log_name(engine)}, {"error", error.message}});
}

} // namespace

EchoChoiceInputs read_echo_choice_inputs(std::string_view aec_engine_setting) {
    EchoChoiceInputs inputs;
    const char* env = std::getenv(env_aec_engine);
    // An empty variable still overrides the setting: with "localvqe14" stored and the variable set
    // to "", the name is empty and parses as DTLN.
    inputs.engine_name = env != nullptr && qtext::is_utf8(env)
                             ? std::string(env)
                             : std::string(aec_engine_setting);
    inputs.localvqe_lib = raw_env_path(env_localvqe_lib);
    inputs.localvqe_model = raw_env_path(env_localvqe_model);
    return inputs;
}

EngineError aec3_unavailable() {
    return EngineError{"AEC3 is not in this build (it needs the build option aec3)", std::nullopt};
}

std::unique_ptr<EchoEngine> choose_echo_engine(const EchoChoiceInputs& inputs, bool echo_control,
                                               const LocalVqeLoader& loader) {
    // A name that is not recognised counts as DTLN, silently.
    const AecEngine engine = parse_aec_engine(inputs.engine_name).value_or(AecEngine::Dtln);
    // Comes before the switch so that neither a log event is written nor a library loaded when
    // echo control is off.
    if (!echo_control) return nullptr;
    switch (engine) {
    case AecEngine::Dtln:
        announce(engine);
        return nullptr;
    case AecEngine::Aec3:
        // The warning names the engine that was asked for, not the DTLN that runs in its place.
        fall_back(engine, aec3_unavailable());
        return nullptr;
    case AecEngine::LocalVqe: {
        auto loaded = loader(inputs.localvqe_lib, inputs.localvqe_model);
        if (auto* error = std::get_if<EngineError>(&loaded)) {
            fall_back(engine, *error);
            return nullptr;
        }
        announce(engine);
        // The engine is moved out of the local variant and becomes the caller's, as a pointer to
        // the base class.
        return std::move(std::get<std::unique_ptr<LocalVqeEngine>>(loaded));
    }
    }
    return nullptr;
}

} // namespace quelto_audio
