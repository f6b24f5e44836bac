/*
 * Supplies run_blocking with the failure text and the number of each blocking step.
 */
#include "commands/blocking_step.h"

#include <atomic>

namespace quelto {

std::string failed_task_text(std::uint64_t task, std::exception_ptr failure) {
    try {
        // The cancelled case is caught first because future_error derives from std::exception and
        // would otherwise read as a panic.
        std::rethrow_exception(failure);
    } catch (const std::future_error&) {
        return "task " + std::to_string(task) + " was cancelled";
    } catch (const std::exception& e) {
        return "task " + std::to_string(task) + " panicked with message " + shell::Json(std::string(e.what())).dump();
    } catch (...) {
        return "task " + std::to_string(task) + " panicked";
    }
}

std::uint64_t next_task_number() {
    static std::atomic<std::uint64_t> tasks{0};
    return ++tasks;
}

} // namespace quelto
