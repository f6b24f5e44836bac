/*
 * Answers one screen-share sampling call. The arm checks the application state, the reset argument
 * and the setting first, so with the setting off it answers without fetching the sampler or the
 * inspection worker. With it on, a blocking step takes the sampler's lock, asks the worker for the
 * meeting windows and turns what it finds into an empty frame or a failure.
 */
#include "commands/screen_share_arms.h"

#include <algorithm>
#include <memory>

#include "atspi/meeting_inspection.h"
#include "commands/arm_support.h"
#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "core/app_state.h"

namespace quelto {
namespace {

constexpr std::string_view status_off = "off";
constexpr std::string_view status_none = "none";

// A frame without a picture: this desktop never has one to give.
shell::Json empty_frame(std::string_view status) {
    shell::Json frame = shell::Json::object();
    frame["status"] = std::string(status);
    frame["app"] = nullptr;
    frame["jpeg"] = nullptr;
    frame["width"] = 0;
    frame["height"] = 0;
    return frame;
}

// Blocking: waits for the accessibility worker while holding the sampler's lock.
CommandAnswer sample_shared_screen(Sampler& sampler, atspi::InspectionWorker& inspections,
                                   bool /*reset: nothing is kept between samplings*/) {
    std::lock_guard lock(sampler.lock);
    const auto windows = inspections.request();
    const bool shared = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.presenting; });
    if (shared) return CommandAnswer::failure(std::string(text_capture_unsupported));
    return CommandAnswer::value(empty_frame(status_none));
}

} // namespace

void app_screen_share_capture_arm(const Dispatcher&, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    auto reset = Args(call).boolean("reset");
    if (!reset.ok()) return call.reject(reset.failure);
    // What lock() returns is a temporary that ends with the condition, so it is gone before the
    // answer is sent.
    if (!(*state)->settings_state.lock()->capture_shared_screens) return call.resolve(empty_frame(status_off));
    auto sampler = take_state<Sampler>(call, "sampler");
    if (!sampler.ok()) return call.reject(sampler.failure);
    auto inspections = take_state<atspi::InspectionWorker>(call, "inspections");
    if (!inspections.ok()) return call.reject(inspections.failure);
    // The step gets copies of both handles and of the flag, because the locals here may be gone by
    // the time it runs.
    answer_blocking(call, [sampler = *sampler, inspections = *inspections, reset = *reset] {
        return sample_shared_screen(*sampler, *inspections, reset);
    });
}

} // namespace quelto
