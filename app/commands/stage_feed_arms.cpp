/*
 * Connects the page to the window feed. The listing runs as a blocking step and resolves with a
 * JSON array. Starting hands the managed Feed a body that runs the feed loop with sinks emitting
 * events to the main window; stopping reaches the same Feed. Both resolve with null right after
 * that call, so a resolved start does not mean that a frame has arrived.
 */
#include "commands/stage_feed_arms.h"

#include <atomic>
#include <string>

#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "stages/feed.h"
#include "page/actions.h"
#include "stage_feed/feed_loop.h"
#include "stage_feed/x11_capture.h"

namespace quelto {
namespace {

shell::Json window_json(const stage_feed::CaptureWindow& w) {
    shell::Json out = shell::Json::object();
    out["id"] = w.id;
    out["app"] = w.app;
    out["title"] = w.title;
    out["width"] = w.width;
    out["height"] = w.height;
    return out;
}

// Each sink owns a copy of the app handle and the label, because the feed calls it after the arm
// has returned.
stage_feed::FeedSinks page_sinks(const shell::AppHandle& app) {
    const std::string main(main_label);
    return {[app, main](stage_feed::StageFrame frame) {
                shell::Json payload = shell::Json::object();
                payload["id"] = frame.id;
                // The frame was passed by value, so its picture can be moved out; the fields read
                // afterwards are untouched by the move.
                payload["jpeg"] = std::move(frame.jpeg);
                payload["width"] = frame.width;
                payload["height"] = frame.height;
                shell::emit_to(app, main, std::string(stage_frame_event), payload);
            },
            [app, main](std::uint32_t window) {
                shell::emit_to(app, main, std::string(stage_frame_gone_event), shell::Json(window));
            }};
}

} // namespace

void app_stage_windows_arm(const Dispatcher&, const shell::Call& call) {
    run_blocking(call, [] { return stage_feed::list_shareable_windows(); }, [call](auto listed) {
        // There are two layers of failure: the outer one belongs to the blocking step, the inner
        // one to the listing itself. Both must be ruled out before the list is read.
        if (!listed) return call.reject(listed.error());
        if (!*listed) return call.reject(listed->error());
        shell::Json out = shell::Json::array();
        for (const auto& w : **listed) out.push_back(window_json(w));
        call.resolve(out);
    });
}

void app_stage_feed_start_arm(const Dispatcher&, const shell::Call& call) {
    auto id = Args(call).u32("id");
    if (!id.ok()) return call.reject(id.failure);
    auto feed = take_state<Feed>(call, "feed");
    if (!feed.ok()) return call.reject(feed.failure);
    (*feed)->start([sinks = page_sinks(call.app()), window = *id](const std::atomic<std::uint64_t>& generation,
                                                                   std::uint64_t mine) {
        // The source is local to the body, so each start captures through its own and releases it
        // when the loop returns.
        stage_feed::X11FeedSource source;
        stage_feed::stage_feed_loop(stage_feed::FeedTarget{generation, mine, window}, source, sinks);
    });
    call.resolve(nullptr);
}

void app_stage_feed_stop_arm(const Dispatcher&, const shell::Call& call) {
    auto feed = take_state<Feed>(call, "feed");
    if (!feed.ok()) return call.reject(feed.failure);
    (*feed)->stop();
    call.resolve(nullptr);
}

} // namespace quelto
