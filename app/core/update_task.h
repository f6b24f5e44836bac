// The automatic update task as the setup step starts it. The assembly fills the hook and
// registers the record as shared state; without it the task is not part of the build.
#pragma once

#include <chrono>
#include <functional>

namespace quelto {

struct UpdateTask {
    // Starts the task with the monotonic instant taken just before; called once, main thread.
    std::function<void(std::chrono::steady_clock::time_point start)> start;
};

} // namespace quelto
