// Where the time goes between a recording's start call and its first audio, on the rig's
// PulseAudio (run it inside the rig). A tone plays into the test microphone's feed and the
// speaker sink at 20 ms latency for the whole run; each run starts a recording on the real
// back ends, wrapped only to note when each lane's factory runs and when its first chunk comes.
//
// Per run, in milliseconds after the call: each lane's factory entered and returned, the
// microphone's source connection (its log event), the microphone's first captured sample (the
// back end's capture stamp), its first chunk at the lane worker, the start's return, the first
// frame at the page's sink; then the seconds recorded against the wall time from the call to
// the stop, and how much of the microphone's tone the recording holds. Printed as p50 / max
// over the runs, with the load average.
#include "audio_mic/mic_start.h"
#include "audio_speaker/system_audio_start.h"
#include "audio_sync/dtln_echo_hooks.h"
#include "quelto_audio/recording.h"
#include "recording_test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace {

using namespace recording_test;
using SysClock = std::chrono::system_clock;

constexpr audio_actual::CaptureConfig capture_config{1920, 16000};

// Times noted by the wrappers, as offsets from the call.
struct Marks {
    std::mutex mutex;
    SysClock::time_point call;
    std::map<std::string, double> ms;

    void note(const std::string& what, SysClock::time_point at = SysClock::now()) {
        std::lock_guard lock(mutex);
        if (!ms.contains(what)) ms[what] = std::chrono::duration<double, std::milli>(at - call).count();
    }
};

// Notes the first chunk of a lane and the capture stamp of its first sample.
class WatchedStream final : public audio_actual::LaneStream {
public:
    WatchedStream(std::unique_ptr<audio_actual::LaneStream> inner, std::shared_ptr<Marks> marks, std::string lane)
        : m_inner(std::move(inner)), m_marks(std::move(marks)), m_lane(std::move(lane)) {}

    audio_actual::LaneItem poll_next() override {
        auto item = m_inner->poll_next();
        if (item.kind == audio_actual::LaneItem::Kind::chunk && !item.samples.empty()) {
            m_marks->note(m_lane + " first chunk");
            if (item.first_sample_at) {
                // The stamp is on the steady clock: carry it over by the current offset.
                const auto age = qrt::steady().now() - *item.first_sample_at;
                m_marks->note(m_lane + " first captured sample",
                              SysClock::now() - std::chrono::duration_cast<SysClock::duration>(age));
            }
        }
        return item;
    }
    qrt::Notifier& waker() noexcept override { return m_inner->waker(); }

private:
    std::unique_ptr<audio_actual::LaneStream> m_inner;
    std::shared_ptr<Marks> m_marks;
    std::string m_lane;
};

audio_actual::LaneFactory watched(audio_actual::LaneFactory inner, std::shared_ptr<Marks> marks, std::string lane) {
    return [inner = std::move(inner), marks, lane](const std::optional<std::string>& preferred,
                                                   const std::vector<std::string>& avoid) -> audio_actual::LaneResult {
        marks->note(lane + " factory entered");
        auto result = inner(preferred, avoid);
        marks->note(lane + " factory returned");
        if (!result) return result;
        result->stream = std::make_unique<WatchedStream>(std::move(result->stream), marks, lane);
        return result;
    };
}

// Notes when the joiner's echo canceller build starts and ends.
class WatchedEcho final : public audio_actual::EchoHooks {
public:
    WatchedEcho(std::shared_ptr<audio_actual::EchoHooks> inner, std::shared_ptr<Marks> marks)
        : m_inner(std::move(inner)), m_marks(std::move(marks)) {}
    std::unique_ptr<audio_actual::EchoCanceller> build_echo_canceller() override {
        m_marks->note("echo canceller build entered");
        auto built = m_inner->build_echo_canceller();
        m_marks->note("echo canceller build returned");
        return built;
    }
    std::unique_ptr<audio_actual::AlignmentProbe> build_sync_probe(std::uint32_t rate) override {
        return m_inner->build_sync_probe(rate);
    }

private:
    std::shared_ptr<audio_actual::EchoHooks> m_inner;
    std::shared_ptr<Marks> m_marks;
};

double load_average() {
    double one = 0.0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

struct Tones {
    testkit::TempDir dir;
    std::unique_ptr<testkit::Child> mic;
    std::unique_ptr<testkit::Child> speaker;
    Tones() {
        // 20 ms latency: the null sinks render in small blocks, as a sound card would.
        mic = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "micsink", make_tone(dir, 440, 900).string()});
        speaker = testkit::Child::spawn(
            {"paplay", "--latency-msec=20", "-d", "spk", make_tone(dir, 1000, 900, 0.3).string()});
        wait_for_players({"micsink", "spk"}, 30s);
        std::this_thread::sleep_for(3s); // past the null sinks' late first block
    }
};

Tones& tones() {
    static Tones playing;
    return playing;
}

struct Series {
    std::map<std::string, std::vector<double>> values;
    void add(const std::string& name, double v) { values[name].push_back(v); }
    static double p50(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
    static double max(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }
};

void BM_CaptureStart(benchmark::State& state) {
    const std::optional<bool> echo = state.range(0) != 0;
    const auto record_for = std::chrono::milliseconds(state.range(1));
    tones();
    testkit::TempDir data;
    Series series;
    double load_sum = 0.0;
    int runs = 0;
    for (auto _ : state) {
        load_sum += load_average();
        auto marks = std::make_shared<Marks>();
        auto context = context_for(data.path(), true);
        context.capture_backends = [marks] {
            return audio_actual::CaptureBackends{
                watched(audio_actual::mic_lane_factory(capture_config), marks, "mic"),
                watched(audio_actual::speaker_lane_factory(capture_config), marks, "speaker"),
                std::make_shared<WatchedEcho>(audio_sync::make_dtln_echo_hooks(), marks)};
        };
        auto sink = std::make_shared<CollectingSink>();
        qlog::Capture logs;

        marks->call = SysClock::now();
        const auto call = Clock::now();
        auto started = quelto_audio::start_recording(context, sink, std::nullopt, echo);
        marks->note("start returned");
        if (!std::holds_alternative<quelto_audio::StartedRecording>(started)) {
            state.SkipWithError(std::get<std::string>(started).c_str());
            return;
        }
        auto recording = std::move(std::get<quelto_audio::StartedRecording>(started).recording);
        if (!sink->wait_for_frames(1, 30s)) {
            state.SkipWithError("no frame within 30 s");
            return;
        }
        std::this_thread::sleep_until(call + record_for);
        const auto stop_call = Clock::now();
        const auto report = quelto_audio::stop_recording(std::move(recording));

        const auto times = sink->times();
        marks->note("first frame at the page",
                    marks->call + std::chrono::duration_cast<SysClock::duration>(times.front() - call));
        for (const auto& record : logs.with_message("connecting_to_pulse_source"))
            if (record.field("client") == "dovrane-mic-capture") marks->note("mic source connecting", record.time);

        for (const auto& [what, ms] : marks->ms) series.add(what, ms);
        const double wall = std::chrono::duration<double>(stop_call - call).count();
        series.add("seconds recorded", report.seconds);
        series.add("wall seconds, call to stop", wall);
        series.add("missing seconds (wall - recorded)", wall - report.seconds);
        if (report.backup_dir) {
            const auto mic = wav_samples(*report.backup_dir / "mic_raw.wav");
            std::vector<float> left(mic.begin(), mic.end());
            for (float& x : left) x /= 32767.0f;
            const ToneSpan span = tone_span(left, 440);
            series.add("mic_raw.wav: seconds before the tone", span.lead);
            series.add("mic_raw.wav: seconds of tone", span.sounding);
            series.add("mic_raw.wav: pieces of the tone", span.pieces);
        }
        ++runs;
    }
    std::printf("\necho=%d, %d runs, load average %.1f (8 cores)\n",
                static_cast<int>(state.range(0)), runs, runs ? load_sum / runs : 0.0);
    std::printf("%-40s %10s %10s\n", "ms after the call / seconds", "p50", "max");
    for (const auto& [name, values] : series.values) {
        std::printf("%-40s %10.3f %10.3f\n", name.c_str(), Series::p50(values), Series::max(values));
        state.counters[name + " p50"] = Series::p50(values);
    }
}

BENCHMARK(BM_CaptureStart)
    ->ArgNames({"echo", "record_ms"})
    ->Args({1, 4000})
    ->Args({0, 4000})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
