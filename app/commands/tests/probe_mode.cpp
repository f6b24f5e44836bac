// The permission probe runs this executable with the probe flag: answer as the program does,
// before any test starts.
#include "core/startup.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const bool probe_answered = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<const char*> argv;
    for (std::size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) argv.push_back(all.c_str() + at);
    if (quelto::is_probe_request(static_cast<int>(argv.size()), argv.data())) _exit(quelto::run_probe());
    return true;
}();

} // namespace
