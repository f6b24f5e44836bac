// Process entry: the probe, the display back-end choice, the panic hook and logging, in this
// order, then the assembled application on this thread.
#include "assembly/assembly.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/panic_log.h"
#include "core/startup.h"

#include <cstdio>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (quelto::is_probe_request(argc, argv)) return quelto::run_probe();
    bool wayland_line = quelto::choose_display_backend();
    quelto::install_panic_hook();
    quelto::start_logging(wayland_line);

    if (!gtk_init_check(&argc, &argv)) {
        qlog::error(quelto::target_app, "cannot open the display");
        std::fprintf(stderr, "quelto-desktop: cannot open the display\n");
        return 1;
    }
    return quelto::run_application(argc, argv);
}
