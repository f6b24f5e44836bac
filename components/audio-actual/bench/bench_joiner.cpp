// Cost of the joiner per joined frame (two 1,920-sample chunks in, one frame out), without echo
// cancellation (its cost belongs to the canceller) and with a pass-through echo service.
#include "audio_actual/detail/joiner.h"

#include <benchmark/benchmark.h>

namespace {

using namespace audio_actual;
using namespace audio_actual::detail;

class NullCanceller final : public EchoCanceller {
public:
    qrt::Expected<std::vector<float>, std::string> process(std::span<const float> mic,
                                                           std::span<const float>) override {
        return std::vector<float>(mic.begin(), mic.end());
    }
    void reset() override {}
};
class NullProbe final : public AlignmentProbe {
public:
    AlignedPair align(std::span<const float> mic, std::span<const float> speaker) override {
        return {{mic.begin(), mic.end()}, {speaker.begin(), speaker.end()}, false};
    }
};
class NullEcho final : public EchoHooks {
public:
    std::unique_ptr<EchoCanceller> build_echo_canceller() override { return std::make_unique<NullCanceller>(); }
    std::unique_ptr<AlignmentProbe> build_sync_probe(std::uint32_t) override { return std::make_unique<NullProbe>(); }
};

void joiner_frame(benchmark::State& state) {
    const bool echo = state.range(0) != 0;
    auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
    auto [otx, orx] = qrt::channel<CaptureMessage>(output_capacity);
    Joiner joiner(JoinerArgs{std::move(erx), std::move(otx), qrt::CancelToken(),
                             std::make_shared<std::atomic<bool>>(echo), std::make_shared<NullEcho>(), 1920, 16000,
                             &qrt::steady()});
    joiner.handle(LaneOpened{CaptureSource::Mic, "bench"});
    joiner.handle(LaneOpened{CaptureSource::Speaker, std::nullopt});
    (void)orx.try_recv();
    (void)orx.try_recv();
    const std::vector<float> chunk(1920, 0.25f);
    for (auto _ : state) {
        joiner.handle(LaneChunk{CaptureSource::Mic, chunk});
        joiner.handle(LaneChunk{CaptureSource::Speaker, chunk});
        joiner.pair();
        auto m = orx.try_recv();
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(joiner_frame)->Name("joiner_frame/echo_off")->Arg(0);
BENCHMARK(joiner_frame)->Name("joiner_frame/null_echo_hooks")->Arg(1);

BENCHMARK_MAIN();
