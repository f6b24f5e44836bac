// Child of the crash test: records into the data folder given as its argument, prints how
// many frames the page got, then dies by SIGKILL in the middle of the recording.
#include "quelto_audio/recording.h"
#include "recording_test_support.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto sink = std::make_shared<recording_test::CollectingSink>();
    auto started = quelto_audio::start_recording(recording_test::context_for(argv[1]), sink, std::nullopt, false);
    if (!std::holds_alternative<quelto_audio::StartedRecording>(started)) {
        std::fprintf(stderr, "start failed: %s\n", std::get<std::string>(started).c_str());
        return 3;
    }
    if (!sink->wait_for_frames(30, std::chrono::seconds(30))) return 4;
    std::printf("frames %zu\n", sink->count());
    std::fflush(stdout);
    std::raise(SIGKILL);
    _exit(5);
}
