// The environment of the program under test on a session bus of its own: folders of its own
// under `dir`, the bus with its runtime folder and the rig's sound server, no accessibility
// bridge, X11, and the service at `base_url`. Tests add what their run needs.
#pragma once

#include "testing/program_run.h"
#include "testing/rig.h"

#include <filesystem>
#include <string>

namespace testkit {

inline EnvChanges program_env(const std::filesystem::path& dir, const SessionBus& bus, const std::string& base_url) {
    EnvChanges env = bus.env();
    env.merge(program_folders(dir));
    env.merge(EnvChanges{{"NO_AT_BRIDGE", "1"},
                         {"QUELTO_URL", base_url},
                         {"GDK_BACKEND", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}});
    return env;
}

} // namespace testkit
