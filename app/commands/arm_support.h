// What the arms share: answering a call with a body's CommandAnswer, and the services the
// application registered. A service it has not registered (DesktopServices, the Autostart
// entry) is taken as absent: hooks that do nothing, and the entry of this program.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "core/command_answer.h"
#include "core/desktop_services.h"
#include "shell/ipc.h"

namespace quelto {

inline void answer(const shell::Call& call, const CommandAnswer& result) {
    if (result.ok()) call.resolve(result.json());
    else call.reject(result.failure_text());
}

// The registered services, kept alive for the call, or none.
inline std::shared_ptr<const DesktopServices> services_of(const shell::Call& call) {
    static const auto none = std::make_shared<const DesktopServices>();
    if (auto services = call.app().try_state<DesktopServices>()) return services;
    return none;
}

inline std::shared_ptr<const Autostart> autostart_of(const shell::Call& call) {
    static const auto this_program = std::make_shared<const Autostart>();
    if (auto autostart = call.app().try_state<Autostart>()) return autostart;
    return this_program;
}

} // namespace quelto
