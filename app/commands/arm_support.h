// What the arms share: answering a call with a body's CommandAnswer.
#pragma once

#include <nlohmann/json.hpp>

#include "core/command_answer.h"
#include "shell/ipc.h"

namespace quelto {

inline void answer(const shell::Call& call, const CommandAnswer& result) {
    if (result.ok()) call.resolve(result.json());
    else call.reject(result.failure_text());
}

} // namespace quelto
