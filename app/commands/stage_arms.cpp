/*
 * Turns the four stage commands into calls on the managed Stages. Three of them go through
 * on_main_thread and read their state and arguments inside the body it runs; opening works
 * directly on the thread that called it. A missing state or argument rejects the call and returns
 * before the stage function is reached.
 */
#include "commands/stage_arms.h"

#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "stage/stages.h"
#include "core/web_app.h"
#include "stages/stage_windows.h"

namespace quelto {

namespace {

// The handlers own the main thread's window work; a call that arrives elsewhere moves there.
template <class F>
void on_main_thread(const shell::Call& call, F body) {
    if (qrt::is_main_thread()) return body(call);
    // The posted lambda holds copies of the call and the body, since this function returns before
    // it runs; the answer then comes from the main thread.
    call.app().post([call, body] { body(call); });
}

void answer(const shell::Call& call, const qstage::Outcome& outcome) {
    if (outcome) call.resolve(nullptr);
    else call.reject(outcome.error());
}

} // namespace

void app_stage_screens_arm(const Dispatcher&, const shell::Call& call) {
    on_main_thread(call, [](const shell::Call& c) {
        auto stages = take_state<qstage::Stages>(c, "stages");
        if (!stages.ok()) return c.reject(stages.failure);
        // The answer arrives as JSON text and is parsed, so the page receives a structure rather
        // than a string.
        c.resolve(shell::Json::parse(stage_screens_answer(c.app(), **stages)));
    });
}

void app_stage_open_arm(const Dispatcher&, const shell::Call& call) {
    Args args(call);
    auto key = args.text("key");
    if (!key.ok()) return call.reject(key.failure);
    auto url = args.text("url");
    if (!url.ok()) return call.reject(url.failure);
    auto stages = take_state<qstage::Stages>(call, "stages");
    if (!stages.ok()) return call.reject(stages.failure);
    // The outcome is answered on this same thread, after key, url and state have been checked in
    // that order.
    answer(call, stage_open(call.app(), **stages, *key, *url, main_user_agent()));
}

void app_stage_aside_arm(const Dispatcher&, const shell::Call& call) {
    on_main_thread(call, [](const shell::Call& c) {
        auto stages = take_state<qstage::Stages>(c, "stages");
        if (!stages.ok()) return c.reject(stages.failure);
        auto key = Args(c).text("key");
        if (!key.ok()) return c.reject(key.failure);
        answer(c, stage_aside(c.app(), **stages, *key));
    });
}

void app_stage_close_arm(const Dispatcher&, const shell::Call& call) {
    on_main_thread(call, [](const shell::Call& c) {
        auto stages = take_state<qstage::Stages>(c, "stages");
        if (!stages.ok()) return c.reject(stages.failure);
        auto key = Args(c).text("key");
        if (!key.ok()) return c.reject(key.failure);
        stage_close(c.app(), **stages, *key);
        c.resolve(nullptr);
    });
}

} // namespace quelto
