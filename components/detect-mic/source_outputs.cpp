/*
 * Asks the PulseAudio server once for its recording streams and turns the answer into a list of
 * applications. list_mic_source_outputs drives a private main loop by hand, first until the
 * context is ready and then until the list has ended, while on_source_output_info collects the
 * streams. stream_app decides which application a stream stands for, and shape_source_outputs
 * sorts and thins out the result. The callbacks run inside iterate_once on the calling thread, so
 * the collection needs no lock.
 */
#include "detect_mic/source_outputs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include "audio_utils/pulse.h"
#include "detect/unicode_text.h"
#include "detect_mic/detail/enumeration.h"
#include "log/log.h"

namespace detect_mic {
namespace {

constexpr const char* listing_client_name = "dovrane-detect";
constexpr auto wait_limit = std::chrono::seconds(2);
constexpr auto idle_sleep = std::chrono::milliseconds(10);

// In lower case, like the two tables below, because is_own_build lower-cases the application's
// texts before comparing.
constexpr std::array<std::string_view, 8> own_ids{
    "com.dovrane.dev",     "com.talsemir.dev",     "com.dovrane.stable",  "com.dovrane.staging",
    "com.dovrane.nightly", "com.talsemir.stable", "com.talsemir.staging", "com.talsemir.nightly",
};
constexpr std::array<std::string_view, 9> own_names{
    "pruv",          "dovrane",         "talsemir",         "pruv staging",     "pruv nightly",
    "dovrane staging", "dovrane nightly", "talsemir staging", "talsemir nightly",
};
// Searched for inside the id; the slashes keep a longer folder name that merely ends in one of
// these from matching. The array size must equal the number of entries: a spare element would be
// an empty text, which is found in every id.
constexpr std::array<std::string_view, 9> own_bundle_paths{
    "/dovrane.app/",  "/dovrane staging.app/",  "/dovrane nightly.app/", "/talsemir.app/", "/talsemir staging.app/",
    "/talsemir nightly.app/", "/pruv.app/", "/pruv staging.app/", "/pruv nightly.app/",
};

struct SourceOutputCollection {
    std::vector<InstalledApp> apps;
    bool done = false;
    bool failed = false;
    std::string own_pid; // streams of this process are never reported
};

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const noexcept { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const noexcept { pa_context_unref(c); }
};

// libpulse calls this with eol 0 for each stream, then once with a positive value at the end of
// the list or a negative one on an error. Both endings set done, which ends the wait in
// list_mic_source_outputs.
void on_source_output_info(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* collection = static_cast<SourceOutputCollection*>(userdata);
    if (eol < 0) {
        collection->done = true;
        collection->failed = true;
        return;
    }
    if (eol > 0) {
        collection->done = true;
        return;
    }
    // A corked stream is paused and does not count as recording.
    if (!info || info->corked) return;
    if (auto app = detail::stream_app(info->proplist, collection->own_pid)) collection->apps.push_back(std::move(*app));
}

// One main-loop iteration without blocking; a 10 ms pause when nothing was ready.
std::optional<std::string> iterate_once(pa_mainloop* loop, std::string_view what) {
    int quit_value = 0;
    // Does not block (second argument 0), so the caller gets back to its deadline check; a
    // blocking call could sleep past it.
    const int dispatched = pa_mainloop_iterate(loop, 0, &quit_value);
    // -2 is libpulse's answer after a quit request and has to be tested before the general
    // negative case.
    if (dispatched == -2) return "mainloop quit while " + std::string(what) + ": " + std::to_string(quit_value);
    if (dispatched < 0) return "mainloop failed while " + std::string(what) + ": " + audio_utils::pa_err_text(dispatched);
    if (dispatched == 0) std::this_thread::sleep_for(idle_sleep); // resumes after a signal
    return std::nullopt;
}

// A property as text. Other processes set these, so bytes that are not UTF-8 are repaired
// rather than making the property count as absent (as libpulse's text getter would).
std::optional<std::string> property_text(const pa_proplist* props, const char* key) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!props || pa_proplist_get(props, key, &data, &size) != 0) return std::nullopt;
    std::string_view bytes(static_cast<const char*>(data), size);
    // libpulse stores a text property with its closing zero counted in the size: "foo" arrives as
    // four bytes. Left in, it would make each comparison of ids, names and pids fail.
    if (bytes.ends_with('\0')) bytes.remove_suffix(1);
    return detect::lossy_utf8(bytes);
}

bool contains_any(std::string_view text, std::span<const std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(),
                       [&](std::string_view piece) { return text.find(piece) != std::string_view::npos; });
}

bool equals_any(std::string_view text, std::span<const std::string_view> values) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

} // namespace

// The id and name must match a table entry whole, while a bundle path may stand anywhere in the
// id: "/Applications/Dovrane.app/Contents/MacOS/x" is lower-cased and contains "/dovrane.app/".
bool is_own_build(const InstalledApp& app) {
    const std::string id = detect::to_lower_full(app.id);
    const std::string name = detect::to_lower_full(app.name);
    return equals_any(id, own_ids) || equals_any(name, own_names) || contains_any(id, own_bundle_paths);
}

namespace detail {

std::optional<InstalledApp> stream_app(const pa_proplist* props, std::string_view own_pid) {
    const auto pid = property_text(props, PA_PROP_APPLICATION_PROCESS_ID);
    // A stream that gives no process id cannot be matched and is kept.
    if (pid && *pid == own_pid) return std::nullopt;
    const auto app_name = property_text(props, PA_PROP_APPLICATION_NAME);
    const auto binary = property_text(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    // The fallback depends on the property being present, not on its content: an empty binary does
    // not fall back to the name, and the stream is dropped below. With only the name "Foo" set,
    // both id and name become "Foo".
    const auto& id = binary ? binary : app_name;
    const auto& name = app_name ? app_name : binary;
    if (!id || !name || id->empty() || name->empty()) return std::nullopt;
    return InstalledApp{*id, *name};
}

std::vector<InstalledApp> shape_source_outputs(std::vector<InstalledApp> apps) {
    // Has to be stable: std::unique keeps the first of a run of equal ids, and that must be the
    // first stream in server order.
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    apps.erase(std::unique(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
               apps.end());
    // Stable again, so equal names keep the id order of the first sort: (b, X), (a, X), (b, Y)
    // ends as (a, X), (b, X).
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // After the de-duplication, so the first stream's name alone decides whether an id counts as
    // an own build.
    std::erase_if(apps, [](const InstalledApp& app) { return is_own_build(app); });
    return apps;
}

qrt::Expected<std::vector<InstalledApp>, MicDetectorError> list_mic_source_outputs(const EnumerationSeams& seams) {
    using Kind = MicDetectorError::Kind;
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return qrt::unexpected(MicDetectorError{Kind::PulseMainloop, {}});
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), listing_client_name));
    if (!context) return qrt::unexpected(MicDetectorError{Kind::PulseContext, {}});
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return qrt::unexpected(MicDetectorError{Kind::PulseConnect, {}});
    // Declared after the context and the loop: disconnects before they are released.
    struct Disconnect {
        pa_context* context;
        ~Disconnect() { pa_context_disconnect(context); }
    } disconnect{context.get()};

    const auto fail = [](std::string text) { return qrt::unexpected(MicDetectorError::operation(std::move(text))); };

    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (true) {
        const auto state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            return fail("context failed before becoming ready");
        if (state == PA_CONTEXT_READY) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail("timed out waiting for context readiness");
        if (auto error = iterate_once(loop.get(), "waiting for context readiness")) return fail(*error);
    }
    if (seams.after_ready) seams.after_ready();

    SourceOutputCollection collection;
    collection.own_pid = std::to_string(::getpid());
    audio_utils::OperationPtr request(
        pa_context_get_source_output_info_list(context.get(), on_source_output_info, &collection));
    if (!request) return fail("source-output introspection failed");

    // A new limit for the second wait; time spent on connecting does not shorten it.
    deadline = std::chrono::steady_clock::now() + wait_limit;
    std::optional<std::string> failure;
    while (true) {
        // Tested before the deadline, so a list completed in the last iteration is used even if
        // the time has run out.
        if (collection.done) {
            if (collection.failed) failure = "source-output introspection failed";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = "timed out waiting for source-output introspection";
            break;
        }
        if ((failure = iterate_once(loop.get(), "enumerating source outputs"))) break;
    }
    bool cancelled = false;
    if (!collection.done) {
        // The callback holds a pointer to collection, which is destroyed before disconnect runs.
        // Cancelling an unfinished request keeps libpulse from calling back into it during the
        // disconnect.
        pa_operation_cancel(request.get());
        cancelled = pa_operation_get_state(request.get()) == PA_OPERATION_CANCELLED;
    }
    request.reset();
    if (seams.after_release) seams.after_release(cancelled);
    if (failure) return fail(*failure);
    return shape_source_outputs(std::move(collection.apps));
}

} // namespace detail

qrt::Expected<std::vector<InstalledApp>, MicDetectorError> list_mic_source_outputs() {
    return detail::list_mic_source_outputs(detail::EnumerationSeams{});
}

} // namespace detect_mic
