#include "commands/stage_feed_arms.h"

#include <atomic>
#include <future>
#include <string>

#include "commands/command_args.h"
#include "core/feed.h"
#include "page/actions.h"
#include "stage_feed/feed_loop.h"
#include "stage_feed/x11_capture.h"

namespace quelto {
namespace {

// The task runtime's words for a blocking step that did not return.
std::string failed_task_text(std::uint64_t task, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::future_error&) {
        return "task " + std::to_string(task) + " was cancelled";
    } catch (const std::exception& e) {
        return "task " + std::to_string(task) + " panicked with message " + shell::Json(std::string(e.what())).dump();
    } catch (...) {
        return "task " + std::to_string(task) + " panicked";
    }
}

shell::Json window_json(const stage_feed::CaptureWindow& w) {
    shell::Json out = shell::Json::object();
    out["id"] = w.id;
    out["app"] = w.app;
    out["title"] = w.title;
    out["width"] = w.width;
    out["height"] = w.height;
    return out;
}

stage_feed::FeedSinks page_sinks(const shell::AppHandle& app) {
    const std::string main(main_label);
    return {[app, main](stage_feed::StageFrame frame) {
                shell::Json payload = shell::Json::object();
                payload["id"] = frame.id;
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

void app_stage_windows_arm(const shell::Call& call) {
    static std::atomic<std::uint64_t> tasks{0};
    const std::uint64_t task = ++tasks;
    auto listing = call.app().tasks().spawn_blocking([] { return stage_feed::list_shareable_windows(); });
    std::optional<qrt::Expected<std::vector<stage_feed::CaptureWindow>, std::string>> listed;
    try {
        listed.emplace(listing.get());
    } catch (...) {
        return call.reject(failed_task_text(task, std::current_exception()));
    }
    if (!*listed) return call.reject(listed->error());
    shell::Json out = shell::Json::array();
    for (const auto& w : **listed) out.push_back(window_json(w));
    call.resolve(out);
}

void app_stage_feed_start_arm(const shell::Call& call) {
    auto id = Args(call).u32("id");
    if (!id.ok()) return call.reject(id.failure);
    auto feed = take_state<Feed>(call, "feed");
    if (!feed.ok()) return call.reject(feed.failure);
    (*feed)->start([sinks = page_sinks(call.app()), window = *id](const std::atomic<std::uint64_t>& generation,
                                                                   std::uint64_t mine) {
        stage_feed::X11FeedSource source;
        stage_feed::stage_feed_loop(stage_feed::FeedTarget{generation, mine, window}, source, sinks);
    });
    call.resolve(nullptr);
}

void app_stage_feed_stop_arm(const shell::Call& call) {
    auto feed = take_state<Feed>(call, "feed");
    if (!feed.ok()) return call.reject(feed.failure);
    (*feed)->stop();
    call.resolve(nullptr);
}

} // namespace quelto
