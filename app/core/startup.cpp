/*
 * Answers a command-line probe and chooses the display back end by editing the process
 * environment. The choice is also kept in an atomic flag, because the test cannot be repeated
 * later: it would find GDK_BACKEND already set.
 */
#include "core/startup.h"

#include "core/names.h"
#include "fsutil/fsutil.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace quelto {
namespace {

std::atomic<bool> g_x11_forced{false};

bool non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

bool is_probe_request(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::string_view(argv[i]) == probe_flag) return true;
    return false;
}

int run_probe() {
    if (auto error = fsutil::write_all(STDOUT_FILENO, probe_output)) {
        std::fprintf(stderr, "failed printing to stdout: %s\n", error.message().c_str());
        return 1;
    }
    return 0;
}

bool choose_display_backend() {
    if (!non_empty_env("WAYLAND_DISPLAY") || !non_empty_env("DISPLAY")) return false;
    // A second call after a forced choice stops here and returns false, while x11_forced() stays
    // true.
    if (non_empty_env("GDK_BACKEND")) return false;
    const char* keep = std::getenv(env_keep_wayland);
    if (keep && std::string_view(keep) == "1") return false;
    ::setenv("GDK_BACKEND", "x11", 1);
    g_x11_forced.store(true);
    return true;
}

bool x11_forced() { return g_x11_forced.load(); }

} // namespace quelto
