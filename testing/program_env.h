// The environment of the program under test on a session bus of its own: folders of its own
// under `dir`, the bus with its runtime folder and the rig's sound server, no accessibility
// bridge, X11, and the service at `base_url`. Tests add what their run needs.
#pragma once

#include "testing/rig.h"

#include <filesystem>
#include <string>

namespace testkit {

inline EnvChanges program_env(const std::filesystem::path& dir, const SessionBus& bus, const std::string& base_url) {
    EnvChanges env = bus.env();
    env.merge(EnvChanges{{"HOME", (dir / "home").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_STATE_HOME", (dir / "state").string()},
                         {"XDG_CACHE_HOME", (dir / "cache").string()},
                         {"NO_AT_BRIDGE", "1"},
                         {"QUELTO_URL", base_url},
                         {"GDK_BACKEND", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}});
    return env;
}

} // namespace testkit
