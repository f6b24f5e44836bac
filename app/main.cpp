// Process entry: wires the components together.
#include "log.h"

int main(int, char**) {
    qlog::info("quelto_desktop", "Quelto started", {{"version", "0.7.5"}, {"os", "linux"}, {"arch", "x86_64"}});
    return 0;
}
