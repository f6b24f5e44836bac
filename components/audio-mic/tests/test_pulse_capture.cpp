// The PulseAudio record thread against real servers: the rig's daemon (source "mic" fed from
// "micsink"), a private daemon that can be hung, and no daemon at all.
#include "audio_mic/pulse_capture.h"

#include "log/log.h"
#include "mic_test_support.h"
#include "audio_testing/private_pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// One record worker on its own thread, stopped and joined by the destructor.
struct Worker {
    // The worker thread gets the ring's producing end, so this struct keeps the consumer, and both
    // sides share the signals, the run flag and the device rate. Those members are initialized
    // before this body runs, which is why the link can be built from them here.
    explicit Worker(std::optional<std::string> source) {
        auto [tx, rx] = qrt::channel<StartupReport>(1);
        report = std::move(rx);
        PulseRecordLink link{std::move(tx), std::move(ring.producer), ring.signals, keep_running, device_rate};
        thread = std::thread(pulse_capture_thread, std::move(link), std::move(source));
    }
    ~Worker() { stop(); }
    // Can run more than once: clearing the flag again changes nothing, and `joinable()` is false
    // after a join. Tests therefore may call it, or join `thread` themselves, before the
    // destructor does. The flag has to be cleared first, or the join would wait on a recording
    // that has no reason to end.
    void stop() {
        keep_running->store(false);
        if (thread.joinable()) thread.join();
    }
    // The report, or the reason there is none.
    qrt::RecvResult<StartupReport> wait_report(std::chrono::seconds limit = 30s) {
        return report.recv_until(std::chrono::steady_clock::now() + limit);
    }

    SampleRing ring = make_sample_ring();
    std::shared_ptr<std::atomic<bool>> keep_running = std::make_shared<std::atomic<bool>>(true);
    // Starts at 0, so a test that finds 48000 here knows that the worker stored it.
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
    qrt::Receiver<StartupReport> report;
    std::thread thread;
};

struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::size_t samples;
};

// Reads the ring as a parked reader would, timing every arrival. With `until_sound`, reads
// until a piece carries sound instead and gives nothing.
std::vector<float> collect(Worker& w, std::size_t samples, std::chrono::milliseconds limit,
                           std::vector<Arrival>* arrivals = nullptr, bool until_sound = false) {
    // Whole pieces are appended, so the result can be longer than `samples`; when the limit passes
    // first it is shorter, and the caller has to check the size.
    std::vector<float> out;
    std::vector<float> buf(ring_capacity);
    auto& sig = *w.ring.signals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < samples && std::chrono::steady_clock::now() < deadline) {
        // Raised before the pop, so that samples which arrive just after an empty pop find the
        // reader already marked as waiting. Raised after it, there would be a gap in which an
        // arrival sees nobody to wake.
        sig.reader_waiting.store(true);
        const std::size_t n = w.ring.consumer.pop(buf.data(), buf.size());
        if (n == 0) {
            // The 100 ms cap brings the loop back to its deadline check even when no wake comes.
            qrt::steady().wait(sig.reader_waker, qrt::steady().now() + 100ms);
            continue;
        }
        sig.reader_waiting.store(false);
        if (until_sound) {
            // Everything up to and including the first piece louder than -40 dB is thrown away.
            // `out` stays empty in this mode, so only sound or the deadline ends the loop, and
            // `samples` must be at least 1 for it to run at all.
            if (mic_test::rms_db(std::vector<float>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))) > -40.0)
                return out;
            continue;
        }
        // One pop counts as one arrival: fragments that pile up between two pops show as a single
        // larger piece.
        if (arrivals) arrivals->push_back({std::chrono::steady_clock::now(), n});
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (until_sound) ADD_FAILURE() << "no sound reached the ring";
    return out;
}

} // namespace

TEST(PulseRecordThread, RecordsTheTestMicrophoneInSteadyFragments) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir dir;
    const auto tone = mic_test::make_tone(dir, 60); // far longer than the test takes to hear it
    auto play = mic_test::background({"paplay", "-d", "micsink", tone});
    ASSERT_TRUE(play);
    // Created before the worker, because the events checked below are logged while it starts.
    qlog::Capture log;

    Worker w(std::string("mic"));
    auto report = w.wait_report();
    ASSERT_TRUE(report) << qrt::to_string(report.error());
    ASSERT_TRUE(report->ok()) << *report->failure;
    EXPECT_EQ(w.device_rate->load(), 48000u);

    auto connecting = log.first(ev_connecting_to_source);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->target, "audio_actual::speaker::linux");
    EXPECT_EQ(connecting->field("dovrane.audio.device"), "mic");
    EXPECT_EQ(connecting->field("client"), "dovrane-mic-capture");
    auto initialized = log.first(ev_pulse_capture_initialized);
    ASSERT_TRUE(initialized);
    EXPECT_EQ(initialized->field("dovrane.audio.sample_rate_hz"), "48000");

    // The idle monitor starts late; skip its first silence, then time 3 s of arrivals.
    collect(w, 1, 30s, nullptr, /*until_sound=*/true);
    std::vector<Arrival> arrivals;
    // 48000 * 3 = 144,000 samples, 3 s of one channel at the rate checked above.
    const auto samples = collect(w, 48000 * 3, 30s, &arrivals);
    ASSERT_GE(samples.size(), 48000u * 3);
    auto& sig = *w.ring.signals;
    EXPECT_TRUE(sig.alive.load());
    w.stop();
    EXPECT_FALSE(sig.alive.load());
    // Read after the join, when the worker can no longer add to the count.
    EXPECT_EQ(sig.dropped_samples.load(), 0u);

    // Only the last second is analysed: 48,000 samples, the furthest from the late start of the
    // monitor.
    const std::vector<float> tail(samples.end() - 48000, samples.end());
    EXPECT_NEAR(mic_test::peak_frequency(tail, 48000), 440.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), mic_test::tone_rms_db, 1.0);

    // Measured, not asserted: the cadence of the fragments.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i].at - arrivals[i - 1].at).count());
    std::sort(gaps.begin(), gaps.end());
    // For example, 144,000 samples in 150 arrivals make a mean of 960, which is 20 ms at 48 kHz.
    // The limit below is 24,000 samples, or half a second; 2 s bursts would come to 96,000.
    const double mean_piece = double(samples.size()) / double(arrivals.size());
    std::cout << "[ MEASURE  ] arrivals=" << arrivals.size() << " mean piece=" << mean_piece
              << " samples; gap median=" << gaps[gaps.size() / 2] << " ms p95=" << gaps[gaps.size() * 95 / 100]
              << " ms max=" << gaps.back() << " ms\n";
    // A 20 ms fragment, not the server's 2 s bursts.
    EXPECT_LT(mean_piece, 48000 * 0.5);
}

TEST(PulseRecordThread, NoSourceNameIsASetupFailure) {
    QUELTO_REQUIRE_PULSE();
    qlog::Capture log;
    Worker w(std::nullopt);
    auto report = w.wait_report();
    ASSERT_TRUE(report) << qrt::to_string(report.error());
    // Compared as an optional, so a report of success, which has no text, fails the check instead
    // of being dereferenced.
    EXPECT_EQ(report->failure, "Failed to resolve PulseAudio source");
    // Joined without clearing `keep_running`: a failed setup has to end the thread on its own, or
    // the test would hang here.
    w.thread.join();
    EXPECT_FALSE(w.ring.signals->alive.load());
    auto warn = log.first(ev_pulse_setup_failed);
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, qlog::Level::warn);
    EXPECT_EQ(warn->field("error"), "Failed to resolve PulseAudio source");
}

TEST(PulseRecordThread, UnknownSourceFailsTheStream) {
    QUELTO_REQUIRE_PULSE();
    // The server is reachable and only the source is missing, so the failure has to come from the
    // stream and not from the context.
    Worker w(std::string("no_such_source_here"));
    auto report = w.wait_report();
    ASSERT_TRUE(report) << qrt::to_string(report.error());
    ASSERT_FALSE(report->ok());
    EXPECT_EQ(*report->failure, "PulseAudio stream entered Failed state");
}

TEST(PulseRecordThread, NoServerReportsWhyAndLogsTheFailure) {
    testkit::TempDir dir;
    // The directory is new and nothing creates "missing" in it, so there is no socket to connect
    // to.
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    qlog::Capture log;
    Worker w(std::string("mic"));
    auto report = w.wait_report();
    // Joined before the log and `alive` are read, so that whatever the worker does on its way out
    // is finished.
    w.thread.join();
    EXPECT_FALSE(w.ring.signals->alive.load());
    ASSERT_TRUE(report) << qrt::to_string(report.error());
    ASSERT_FALSE(report->ok());
    const std::string text = *report->failure;
    if (text == "Failed to connect to PulseAudio") {
        auto ev = log.first(ev_mic_thread_failed);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->level, qlog::Level::error);
        EXPECT_EQ(ev->target, "audio_actual::mic::pulse");
        EXPECT_EQ(ev->field("error"), text);
    } else {
        // libpulse may accept the connect call and fail the context a moment later.
        EXPECT_EQ(text, "PulseAudio context entered Failed state");
        EXPECT_TRUE(log.has(ev_pulse_setup_failed));
    }
}

TEST(PulseRecordThread, HungServerTimesOutWaitingForTheContext) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    audio_testing::ScopedPulseServer server(daemon.server());
    // Hung only once it is ready, so that the address is valid and the missing part is the answer.
    daemon.hang();
    const auto start = std::chrono::steady_clock::now();
    Worker w(std::string("mic"));
    // The 15 s must stay above the worker's own context timeout, or this wait would give up first
    // and there would be no report to check.
    auto report = w.wait_report(15s);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(report) << qrt::to_string(report.error());
    EXPECT_EQ(report->failure, "Timeout waiting for PulseAudio context");
    std::cout << "[ MEASURE  ] context timeout after " << waited << " s\n";
    EXPECT_GE(waited, 5.0);
}

TEST(PulseRecordThread, StopWhileIdleEndsPromptlyAndWakesTheReader) {
    QUELTO_REQUIRE_PULSE();
    Worker w(std::string("mic"));
    auto report = w.wait_report();
    ASSERT_TRUE(report && report->ok());
    auto& sig = *w.ring.signals;
    // Clears any wake left from the startup, so that the one found after the stop can only have
    // come later.
    sig.reader_waker.drain();
    w.stop();
    EXPECT_FALSE(sig.alive.load());
    EXPECT_TRUE(sig.reader_waker.drain()) << "the reader was not woken";
}
