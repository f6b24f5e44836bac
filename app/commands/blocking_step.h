// A command task's blocking step: handed to the shell's blocking pool, never waited for on a
// worker. The rest of the command runs on the same pool thread once the step has returned, so
// the main thread and the workers stay free for other commands whatever else is in flight.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "commands/arm_support.h"
#include "commands/dispatcher.h"
#include "runtime/expected.h"
#include "shell/ipc.h"

namespace quelto {

// The task runtime's words for a blocking step that did not return: "task N was cancelled",
// "task N panicked with message \"...\"" (JSON-escaped) or "task N panicked".
std::string failed_task_text(std::uint64_t task, std::exception_ptr failure);

// Numbers the blocking steps of this process, from 1.
std::uint64_t next_task_number();

template <class F>
using BlockingOutcome = qrt::Expected<std::invoke_result_t<F&>, std::string>;

// Runs `step` on the call's blocking pool, then `then(outcome)` on that pool thread: the step's
// value, or the failure text for a step that threw or never ran (the runtime shutting down).
// Returns at once. An exception from `then` answers the page with its text.
template <class F, class Then>
void run_blocking(const shell::Call& call, F step, Then then) {
    const std::uint64_t task = next_task_number();
    // Shared, so steps may hold move-only things and the refused path can still run `then`.
    auto job = std::make_shared<std::function<void(bool)>>();
    *job = [call, task, step = std::make_shared<F>(std::move(step)),
            then = std::make_shared<Then>(std::move(then))](bool runs) {
        BlockingOutcome<F> outcome = [&]() -> BlockingOutcome<F> {
            try {
                if (!runs) throw std::future_error(std::future_errc::broken_promise);
                return (*step)();
            } catch (...) {
                return qrt::unexpected(failed_task_text(task, std::current_exception()));
            }
        }();
        run_answering_failures(call, [&] { (*then)(std::move(outcome)); });
    };
    if (!call.app().valid() || !call.app().tasks().spawn_blocking_detached([job] { (*job)(true); })) (*job)(false);
}

// Answers the call with the `CommandAnswer` that `step` gives on the blocking pool.
template <class F>
void answer_blocking(const shell::Call& call, F step) {
    run_blocking(call, std::move(step), [call](BlockingOutcome<F> outcome) {
        if (!outcome) return call.reject(outcome.error());
        answer(call, *outcome);
    });
}

} // namespace quelto
