// Enumeration cost with 1, 10 and 50 recording streams (median of 20), beside a bare libpulse
// connect-and-list that blocks in its loop instead of polling, in the same run; and the time
// from a stream's start to the detector's "detected", median and p95 over 20 starts. Runs on a
// private PulseAudio daemon; prints figures, asserts nothing.
#include "audio_testing/private_pulse.h"
#include "detect_mic/mic_detector.h"
#include "detect_mic/source_outputs.h"
#include "log/log.h"
#include "mic_rig.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the nearest rank. With 20 values, p = 0.5 gives 0.5 * 19 + 0.5 = 10, the upper of the two
// middle values, and p = 0.95 gives 18.55, cut to 18, the second largest. The list must not be
// empty, as size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Connect and list with a blocking main loop: what the enumeration would cost without its
// 10 ms idle sleeps.
bool bare_list() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quelto-bench");
    bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
    while (ok) {
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        // Blocks until something happens, so no idle sleep enters the figure that the enumeration
        // is compared with.
        if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop, 1, nullptr) < 0) ok = false;
    }
    int done = 0;
    if (ok) {
        pa_operation* op = pa_context_get_source_output_info_list(
            context, [](pa_context*, const pa_source_output_info*, int eol, void* d) {
                // Either ending counts, an error included; otherwise the loop below would go on
                // waiting.
                if (eol) *static_cast<int*>(d) = 1;
            }, &done);
        while (!done && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {}
        if (op) pa_operation_unref(op);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return ok && done;
}

} // namespace

int main() {
    audio_testing::PrivatePulse pulse(audio_testing::rig_devices());
    if (!pulse.ready()) {
        std::fprintf(stderr, "private PulseAudio did not start: %s\n", pulse.log().c_str());
        return 1;
    }
    audio_testing::ScopedPulseServer server(pulse.server());
    constexpr int runs = 20;

    std::vector<std::unique_ptr<mic_rig::TestStream>> streams;
    std::printf("streams  enumeration median ms  bare blocking list median ms\n");
    for (std::size_t count : {1u, 10u, 50u}) {
        // Streams stay open from one round to the next: 1, then 9 more, then 40 more.
        while (streams.size() < count) {
            // Each stream needs an id of its own, because the enumeration merges equal ids and the
            // size check below expects one application per stream.
            const auto id = "bench-" + std::to_string(streams.size());
            // The foreign process id is needed since the enumeration leaves out streams that carry
            // this process's own.
            streams.push_back(std::make_unique<mic_rig::TestStream>(std::vector<std::pair<std::string, std::string>>{
                {"application.process.binary", id}, {"application.name", id}, {"application.process.id", "1"}}));
        }
        std::vector<double> listed, bare;
        for (int i = 0; i < runs; ++i) {
            auto begin = Clock::now();
            auto result = detect_mic::list_mic_source_outputs();
            listed.push_back(ms(Clock::now() - begin));
            if (!result || result->size() != count) {
                std::fprintf(stderr, "enumeration gave an unexpected result\n");
                return 1;
            }
            begin = Clock::now();
            if (!bare_list()) return 1;
            bare.push_back(ms(Clock::now() - begin));
        }
        std::printf("%7zu  %22.2f  %28.2f\n", count, percentile(listed, 0.5), percentile(bare, 0.5));
    }
    streams.clear();

    mic_rig::Events events;
    Clock::time_point detected_at;
    // Declared after events and detected_at, which its callback refers to: on an early return it
    // is destroyed first, and its destructor joins the thread while they still exist.
    detect_mic::MicDetector detector;
    const bool seeded = mic_rig::start_seeded(detector, [&](detect_mic::MicEvent e) {
        // Runs on the detector's thread. The time is written before the event is handed to events
        // and read only after wait_for has seen that event; detected_at has no lock, so this order
        // must stay. Stopped events must not overwrite it.
        if (e.kind == detect_mic::MicEvent::Kind::MicStarted) detected_at = Clock::now();
        events(std::move(e));
    });
    if (!seeded) return 1;
    std::vector<double> from_start, from_ready;
    for (int i = 0; i < runs; ++i) {
        // Each round adds two events, the start and the end of the stream. Waiting for both
        // matters because the rounds share one id: a new start before the old end is noticed would
        // show no difference.
        const auto before = events.all().size();
        {
            const auto begin = Clock::now();
            mic_rig::TestStream stream({{"application.process.binary", "starter"}, {"application.name", "Starter"},
                                        {"application.process.id", "1"}});
            const auto ready = Clock::now();
            if (events.wait_for(before + 1).size() != before + 1) return 1;
            from_start.push_back(ms(detected_at - begin));
            // Negative when the detector reports the stream before its constructor has returned
            // here.
            from_ready.push_back(ms(detected_at - ready));
        }
        // The stream's end is the next event.
        if (events.wait_for(before + 2).size() != before + 2) return 1;
    }
    std::printf("stream start -> detected: median %.2f ms, p95 %.2f ms (from stream ready: median %.2f ms, p95 %.2f ms)\n",
                percentile(from_start, 0.5), percentile(from_start, 0.95), percentile(from_ready, 0.5),
                percentile(from_ready, 0.95));
    detector.stop();
    return 0;
}
