// A command task's blocking step: handed to the shell's blocking pool and awaited from the
// task's worker, so the main thread and the workers never wait on a file, a child process, a
// device or the accessibility bus themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <type_traits>

#include "runtime/runtime.h"
#include "shell/ipc.h"

namespace quelto {

// The task runtime's words for a blocking step that did not return: "task N was cancelled",
// "task N panicked with message \"...\"" (JSON-escaped) or "task N panicked".
std::string failed_task_text(std::uint64_t task, std::exception_ptr failure);

// Numbers the blocking steps of this process, from 1.
std::uint64_t next_task_number();

// Runs `step` on the call's blocking pool and waits for it: its value, or the failure text
// for a step that threw or never ran.
template <class F>
qrt::Expected<std::invoke_result_t<F>, std::string> run_blocking(const shell::Call& call, F step) {
    const std::uint64_t task = next_task_number();
    auto future = call.app().tasks().spawn_blocking(std::move(step));
    try {
        return future.get();
    } catch (...) {
        return qrt::unexpected(failed_task_text(task, std::current_exception()));
    }
}

} // namespace quelto
