// Modes in which this test executable runs as a child of its own tests, chosen by its
// arguments before GoogleTest starts:
//  --quelto-permission-status     print three permission words, as the program does
//  --wav-crash-child <file>       write WAV frames, then die by SIGKILL without closing
#include "quelto_audio/permission_probe.h"
#include "quelto_audio/recording_strings.h"
#include "quelto_audio/wav_backup.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return args;
}

[[noreturn]] void wav_crash_child(const std::string& path) {
    auto made = quelto_audio::WavWriter::create(path);
    if (!std::holds_alternative<quelto_audio::WavWriter>(made)) _exit(3);
    auto& writer = std::get<quelto_audio::WavWriter>(made);
    std::vector<float> frame(1920);
    for (int n = 0; n < 25; ++n) { // 3 s of a ramp, one 120 ms frame at a time
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<float>((n * 1920 + static_cast<int>(i)) % 2000) / 2000.0f;
        if (writer.write(frame)) _exit(4);
    }
    std::raise(SIGKILL);
    _exit(5);
}

const bool child_mode_checked = [] {
    const auto args = own_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == quelto_audio::permission_probe_argument) {
            std::fputs("granted denied not_asked\n", stdout);
            std::fflush(stdout);
            _exit(0);
        }
        if (args[i] == "--wav-crash-child" && i + 1 < args.size()) wav_crash_child(args[i + 1]);
    }
    return true;
}();

} // namespace
