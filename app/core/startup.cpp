#include "core/startup.h"

#include "core/names.h"

#include <atomic>
#include <cerrno>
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
    std::string_view rest = probe_output;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            std::fprintf(stderr, "failed printing to stdout: %s\n", std::strerror(err));
            return 1;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool choose_display_backend() {
    if (!non_empty_env("WAYLAND_DISPLAY") || !non_empty_env("DISPLAY")) return false;
    if (non_empty_env("GDK_BACKEND")) return false;
    const char* keep = std::getenv(env_keep_wayland);
    if (keep && std::string_view(keep) == "1") return false;
    ::setenv("GDK_BACKEND", "x11", 1);
    g_x11_forced.store(true);
    return true;
}

bool x11_forced() { return g_x11_forced.load(); }

} // namespace quelto
