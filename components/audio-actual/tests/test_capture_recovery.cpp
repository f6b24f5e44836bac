/*
 * Tests the recovery loop of a capture lane and the startup job that opens it, without audio
 * devices. A rig runs the worker on its own thread, feeds it restart requests and reads its
 * events, while a fake factory decides what each open attempt returns and scripts supply the audio
 * items. Worker time comes from a manual clock, so pauses and stall limits pass only when a test
 * moves it; real-time waits of up to ten seconds only guard against hangs. A test usually plans
 * answers, starts the rig, waits until the worker sleeps and then advances the clock. The last
 * tests call the startup job directly and check the error texts.
 */
#include "audio_actual/detail/capture_task.h"
#include "fake_lane.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace audio_actual;
using namespace audio_actual::detail;
using namespace std::chrono_literals;

namespace {

using enum CaptureSource;

struct Call {
    std::optional<std::string> preferred;
    std::vector<std::string> avoid;
    // Manual clock time at which the factory was entered. Differences between two calls give the
    // exact pause the worker made.
    qrt::Instant at;
};

// A lane factory that records its calls and answers from a plan (by default: no device).
class FakeFactory {
public:
    explicit FakeFactory(const qrt::Clock& clock) : m_clock(clock) {}

    using Answer = std::function<LaneResult()>;
    // Answers are used in the order planned, one per call. The lock is needed because the factory
    // is called from another thread than the test's.
    void plan(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_plan.push_back(std::move(answer));
    }
    // A running lane whose items come from `script`.
    static Answer opens(std::optional<std::string> device, std::shared_ptr<fake::Script> script) {
        // The script is shared, so the test can go on feeding the stream after the lane was handed
        // over and can still read its dropped flag once the lane is gone.
        return [device, script] {
            return LaneResult(RunningLane{device, std::make_unique<fake::ScriptedStream>(script)});
        };
    }
    LaneResult operator()(const std::optional<std::string>& preferred, const std::vector<std::string>& avoid) {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer runs, so wait_calls returns even while a planned answer
            // is still blocked on a gate.
            m_calls.push_back({preferred, avoid, m_clock.now()});
            if (!m_plan.empty()) {
                answer = std::move(m_plan.front());
                m_plan.pop_front();
            }
        }
        m_cv.notify_all();
        // Runs outside the lock. An answer may block on a gate, and holding the mutex meanwhile
        // would also block calls() and plan() in the test.
        if (answer) return answer();
        return qrt::unexpected(CaptureError(CaptureError::Code::MicOpenFailed));
    }
    // Returns a copy, so the caller can index it without the lock while further calls arrive.
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Waits for at least n calls in total since construction, not for n more. Gives false after
    // ten real seconds.
    bool wait_calls(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 10s, [&] { return m_calls.size() >= n; });
    }

private:
    const qrt::Clock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Answer> m_plan;
    std::vector<Call> m_calls;
};

// One lane worker on its own thread with a manual clock.
struct LaneRig {
    // Declared first, because the factory's initializer takes a reference to it and the worker
    // gets its address. Members are destroyed in reverse order, so the clock also goes last.
    qrt::ManualClock clock;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(clock);
    qrt::Sender<LaneRequest> requests;
    qrt::Receiver<LaneEvent> events;
    qrt::CancelToken cancel;
    std::thread worker;
    CaptureSource lane;
    std::optional<std::string> preferred;

    explicit LaneRig(CaptureSource l, std::optional<std::string> pref = std::nullopt) : lane(l), preferred(std::move(pref)) {}
    // Plans for the first open attempt must be in place before this call, because the worker may
    // ask the factory right away and would get the default error.
    void start() {
        auto [rtx, rrx] = qrt::unbounded_channel<LaneRequest>();
        auto [etx, erx] = qrt::channel<LaneEvent>(lane_event_capacity);
        requests = std::move(rtx);
        events = std::move(erx);
        // The lambda holds its own reference, so the factory object lives as long as any copy of
        // the LaneFactory does.
        auto f = factory;
        auto shared = std::make_shared<const LaneFactory>(
            [f](const std::optional<std::string>& p, const std::vector<std::string>& a) { return (*f)(p, a); });
        LaneWorkerArgs args{lane, preferred, shared, std::move(rrx), std::move(etx), cancel, &clock};
        // The worker takes over its channel ends by move, which is why the lambda is mutable. The
        // rig keeps only the opposite ends, so a finished worker shows up as a closed event
        // channel.
        worker = std::thread([args = std::move(args)]() mutable { run_capture_recovery(std::move(args)); });
    }
    // Cancel and close must come before the join, which waits until the worker returns. The
    // joinable check covers tests that joined the worker themselves; destroying a std::thread that
    // is still joinable would terminate the program.
    ~LaneRig() {
        cancel.cancel();
        events.close();
        if (worker.joinable()) worker.join();
    }

    LaneEvent next() {
        // The limit is real time: the manual clock does not move by itself, so a deadline on it
        // could hang the test.
        auto r = events.recv_until(std::chrono::steady_clock::now() + 10s);
        if (!r) {
            ADD_FAILURE() << "no lane event: " << qrt::to_string(r.error());
            // ASSERT macros need a void function, so the failure is recorded and a placeholder
            // event is returned. The test goes on but is already marked as failed.
            return LaneOpened{lane, "<none>"};
        }
        return std::move(r).value();
    }
    // Consumes one event, which must be a failure of this rig's lane, and returns its text. An
    // event of another kind is used up too and gives an empty text.
    std::string next_failure() {
        auto e = next();
        auto* f = std::get_if<LaneFailed>(&e);
        if (!f) {
            ADD_FAILURE() << "expected Failed, got event #" << e.index();
            return {};
        }
        EXPECT_EQ(f->source, lane);
        return f->error.text();
    }
    // The worker is asleep: returns how far away its deadline is (nothing when it has none).
    // A worker woken early by a stale notification sleeps again at once; a look that finds no
    // sleeper is repeated.
    std::optional<qrt::Duration> sleeping_for() {
        for (int tries = 0; tries < 1000; ++tries) {
            EXPECT_TRUE(clock.wait_for_sleepers(1, 10000ms));
            auto all = clock.deadlines();
            if (all.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // The nearest deadline counts. With the clock at 3 s and a deadline at 8 s the result
            // is 5 s.
            const auto first = *std::min_element(all.begin(), all.end());
            if (first == qrt::never) return std::nullopt;
            return first - clock.now();
        }
        ADD_FAILURE() << "the worker never slept";
        return std::nullopt;
    }
    // Moves the clock to the sleeping worker's deadline. A worker may wake early (a stale
    // notification) and go back to sleep with the same deadline, so this tries again.
    void elapse() {
        for (int tries = 0; tries < 1000; ++tries) {
            // A failed ASSERT leaves only this method; the calling test continues.
            ASSERT_TRUE(clock.wait_for_sleepers(1, 10000ms));
            if (clock.advance_to_next_deadline()) return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "the worker never slept with a deadline";
    }
};

// Polls every millisecond in real time, for effects that no event or clock sleeper announces. The
// condition is checked first, so one that already holds costs no wait.
template <class F>
bool eventually(F&& condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Builds the expected text with the same CaptureError calls the lane's errors use, so the recovery
// tests pin down only the detail part. The full wording is checked by the table at the end.
std::string mic_init(std::string_view detail) { return CaptureError::mic_init(std::string(detail)).text(); }
std::string speaker_init(std::string_view detail) { return CaptureError::speaker_init(std::string(detail)).text(); }

} // namespace

TEST(Recovery, OpenedComesRightBeforeTheFirstChunk) {
    LaneRig rig(Mic, "TestMic");
    auto script = std::make_shared<fake::Script>();
    // Only the first item carries this stamp. The second is pushed without one and must arrive
    // with an empty first_sample_at.
    const auto captured_at = qrt::Instant{} + std::chrono::hours(2000);
    script->push(LaneItem::chunk(std::vector<float>(1920, 0.1f), captured_at));
    script->chunk(1920, 0.2f);
    rig.factory->plan(FakeFactory::opens("TestMic", script));
    rig.start();
    auto e = rig.next();
    ASSERT_TRUE(std::holds_alternative<LaneOpened>(e));
    EXPECT_EQ(std::get<LaneOpened>(e).device, "TestMic");
    for (float v : {0.1f, 0.2f}) {
        auto c = rig.next();
        ASSERT_TRUE(std::holds_alternative<LaneChunk>(c));
        EXPECT_EQ(std::get<LaneChunk>(c).samples.at(0), v);
        // The capture time of the stream's first sample travels with its chunk.
        EXPECT_EQ(std::get<LaneChunk>(c).first_sample_at,
                  v == 0.1f ? std::optional<qrt::Instant>(captured_at) : std::nullopt);
    }
    EXPECT_EQ(rig.factory->calls().at(0).preferred, "TestMic");
    script->chunk(1920, 0.3f);
    // A later chunk comes without another LaneOpened; std::get would throw if the event were of
    // any other type.
    EXPECT_EQ(std::get<LaneChunk>(rig.next()).samples.at(0), 0.3f);
}

TEST(Recovery, EmptyChunksAreNoDataAndTheLaneStallsAfterFiveSeconds) {
    LaneRig rig(Mic);
    auto script = std::make_shared<fake::Script>();
    for (int i = 0; i < 3; ++i) script->chunk(0);
    rig.factory->plan(FakeFactory::opens("TestMic", script));
    rig.start();
    // Makes sure the worker has consumed the empty chunks before its deadline is read. Otherwise
    // the check could pass without them having been handled.
    ASSERT_TRUE(script->wait_taken());
    ASSERT_EQ(rig.sleeping_for(), 5s);
    EXPECT_EQ(rig.events.try_recv().error(), qrt::RecvError::empty) << "no Opened for empty chunks";
    rig.elapse();
    EXPECT_EQ(rig.next_failure(), mic_init("audio stream stopped delivering frames"));
    // The clock moved only once, by the worker's own deadline, so the empty chunks did not extend
    // the limit.
    EXPECT_EQ(rig.clock.now() - rig.factory->calls().at(0).at, 5s);
    EXPECT_TRUE(script->dropped.load()) << "the stalled lane was dropped";
}

TEST(Recovery, StallCountsFromTheLastChunk) {
    LaneRig rig(Speaker);
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan(FakeFactory::opens(std::nullopt, script));
    rig.start();
    rig.clock.wait_for_sleepers(1, 10000ms);
    // The chunk arrives at 3 s, so the lane stalls at 8 s. Counted from the start, only 2 s would
    // be left instead of the 5 s expected below.
    rig.clock.advance(3s);
    script->chunk(10);
    ASSERT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
    ASSERT_TRUE(std::holds_alternative<LaneChunk>(rig.next()));
    EXPECT_EQ(rig.sleeping_for(), 5s);
    rig.elapse();
    EXPECT_EQ(rig.next_failure(), speaker_init("audio stream stopped delivering frames"));
}

// No answer is planned, so each open attempt fails with the factory's default error. The attempts
// fall at 0, 1, 3 and 7 s, after which the worker sets no further timer.
TEST(Recovery, FailingDevicePausesOneTwoFourSecondsThenWaitsForARequest) {
    LaneRig rig(Mic, "TestMic");
    rig.start();
    EXPECT_EQ(rig.next_failure(), "mic_open_failed") << "a factory error is forwarded unchanged";
    for (auto pause : {1s, 2s, 4s}) {
        EXPECT_EQ(rig.sleeping_for(), pause);
        rig.elapse();
        EXPECT_EQ(rig.next_failure(), "mic_open_failed");
    }
    auto calls = rig.factory->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].at - calls[0].at, 1s);
    EXPECT_EQ(calls[2].at - calls[1].at, 2s);
    EXPECT_EQ(calls[3].at - calls[2].at, 4s);
    EXPECT_EQ(rig.sleeping_for(), std::nullopt) << "given up: no timer";
    // An hour passes without a retry: the fifth recorded call is the one with the requested
    // device, so no timed attempt slipped in before it.
    rig.clock.advance(1h);
    rig.requests.send(LaneRequest{"OtherMic", false});
    ASSERT_TRUE(rig.factory->wait_calls(5));
    calls = rig.factory->calls();
    EXPECT_EQ(calls[4].preferred, "OtherMic");
    EXPECT_EQ(rig.next_failure(), "mic_open_failed");
    EXPECT_EQ(rig.sleeping_for(), 1s) << "a request resets the attempts";
}

TEST(Recovery, StableRunResetsAttemptsAndExcludesOnlyTheDeviceThatEnded) {
    LaneRig rig(Mic);
    auto script = std::make_shared<fake::Script>();
    // This first failure uses up the 1 s pause. Without a reset, the failure after the long run
    // would therefore pause for 2 s.
    rig.factory->plan([] { return LaneResult(qrt::unexpected(CaptureError(CaptureError::Code::NoInputDevice))); });
    rig.factory->plan(FakeFactory::opens("MicA", script));
    rig.start();
    EXPECT_EQ(rig.next_failure(), "no input device found");
    rig.elapse();
    script->chunk(1920);
    ASSERT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
    ASSERT_TRUE(std::holds_alternative<LaneChunk>(rig.next()));
    // Each round moves the clock by 1 s and delivers a chunk, so the 5 s stall limit is never
    // reached while 30 s of running time add up.
    for (int second = 1; second <= 30; ++second) {
        ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10000ms));
        rig.clock.advance(1s);
        script->chunk(1920);
        ASSERT_TRUE(std::holds_alternative<LaneChunk>(rig.next()));
    }
    script->push(LaneItem::end());
    EXPECT_EQ(rig.next_failure(), mic_init("audio stream ended"));
    EXPECT_EQ(rig.sleeping_for(), 1s) << "30 s of stable running reset the attempts";
    rig.elapse();
    ASSERT_TRUE(rig.factory->wait_calls(3));
    // The failed first attempt had no device to name, so the list holds just the one whose stream
    // ended.
    EXPECT_EQ(rig.factory->calls()[2].avoid, std::vector<std::string>{"MicA"});
}

TEST(Recovery, ShortRunKeepsCountingAttempts) {
    LaneRig rig(Mic);
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan(FakeFactory::opens("MicA", script));
    rig.start();
    script->chunk(1920);
    script->push(LaneItem::end());
    ASSERT_TRUE(std::holds_alternative<LaneOpened>(rig.next()));
    ASSERT_TRUE(std::holds_alternative<LaneChunk>(rig.next()));
    EXPECT_EQ(rig.next_failure(), mic_init("audio stream ended"));
    EXPECT_EQ(rig.sleeping_for(), 1s);
    rig.elapse();
    // No second answer is planned, so this attempt fails in the factory. It counts as the second
    // failure in a row and doubles the pause to 2 s.
    EXPECT_EQ(rig.next_failure(), "mic_open_failed");
    EXPECT_EQ(rig.sleeping_for(), 2s);
    rig.elapse();
    ASSERT_TRUE(rig.factory->wait_calls(3));
    EXPECT_EQ(rig.factory->calls()[2].avoid, std::vector<std::string>{"MicA"}) << "kept until a stable run";
}

TEST(Recovery, ResamplerErrorEndsTheRunWithItsText) {
    LaneRig rig(Mic);
    auto script = std::make_shared<fake::Script>();
    script->chunk(1920);
    // A ratio of 0.0 produces the detail text expected below, which the worker wraps in the lane's
    // own initialization error.
    script->push(LaneItem::failed(resampler::ResampleError{resampler::ResampleError::Kind::construction, 0.0, {}}));
    rig.factory->plan(FakeFactory::opens("MicA", script));
    rig.start();
    // Skips the LaneOpened and the chunk that come before the failure.
    rig.next();
    rig.next();
    EXPECT_EQ(rig.next_failure(), mic_init("invalid resample ratio: 0"));
}

TEST(Recovery, MicRequestsRestartOnlyForAnotherDeviceOrForce) {
    LaneRig rig(Mic, "MicA");
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan(FakeFactory::opens("MicA", script));
    rig.start();
    script->chunk(1920, 1.0f);
    rig.next();
    rig.next();
    rig.requests.send(LaneRequest{"MicA", false});
    script->chunk(1920, 2.0f);
    auto e = rig.next();
    ASSERT_TRUE(std::holds_alternative<LaneChunk>(e)) << "same device without force: ignored";
    // The clock is not moved after this point, so equal times prove that the restart skipped the
    // retry pause.
    const auto before = rig.clock.now();
    rig.requests.send(LaneRequest{"MicB", false});
    EXPECT_EQ(rig.next_failure(), mic_init("retry requested"));
    ASSERT_TRUE(rig.factory->wait_calls(2));
    // Also shows that the earlier MicA request caused no restart, since that would have been the
    // second call.
    EXPECT_EQ(rig.factory->calls()[1].preferred, "MicB");
    EXPECT_EQ(rig.factory->calls()[1].at, before) << "restarted at once";
    EXPECT_TRUE(script->dropped.load());
}

TEST(Recovery, SpeakerRequestsNeedForceOnceChunksFlow) {
    LaneRig rig(Speaker);
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan(FakeFactory::opens(std::nullopt, script));
    rig.start();
    script->chunk(1920);
    rig.next();
    rig.next();
    // On the speaker lane even a different device name does not restart a flowing stream; the
    // forced request below does, without naming a device.
    rig.requests.send(LaneRequest{"Anything", false});
    script->chunk(1920);
    ASSERT_TRUE(std::holds_alternative<LaneChunk>(rig.next()));
    rig.requests.send(LaneRequest{std::nullopt, true});
    EXPECT_EQ(rig.next_failure(), speaker_init("retry requested"));
    ASSERT_TRUE(rig.factory->wait_calls(2));
}

// The unforced request has an effect here because no chunk has been delivered yet. The previous
// test shows such a request being ignored once chunks flow.
TEST(Recovery, RequestBeforeTheFirstChunkRestartsTheFreshLane) {
    LaneRig rig(Speaker);
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan(FakeFactory::opens(std::nullopt, script));
    rig.requests = {};
    rig.start();
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10000ms));
    rig.requests.send(LaneRequest{std::nullopt, false});
    EXPECT_EQ(rig.next_failure(), speaker_init("retry requested"));
}

TEST(Recovery, SlowFactoryTimesOutAndItsLateLaneIsStopped) {
    LaneRig rig(Speaker);
    auto gate = std::make_shared<fake::Gate>();
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan([gate, script] {
        // Holds the factory call open until the test releases it, so the worker's 5 s startup
        // limit runs out first.
        gate->wait();
        return LaneResult(RunningLane{std::nullopt, std::make_unique<fake::ScriptedStream>(script)});
    });
    rig.start();
    EXPECT_EQ(rig.sleeping_for(), 5s);
    rig.elapse();
    EXPECT_EQ(rig.next_failure(), speaker_init("audio startup timed out"));
    gate->release();
    // The late lane is dropped (its capture stops) and the failure is not sent twice.
    ASSERT_TRUE(eventually([&] { return script->dropped.load(); }));
    // sleeping_for returns nothing for a sleeper without a deadline, so the test first waits until
    // one is set.
    ASSERT_TRUE(eventually([&] { return rig.clock.next_deadline().has_value(); }));
    EXPECT_EQ(rig.sleeping_for(), 1s);
    EXPECT_EQ(rig.events.try_recv().error(), qrt::RecvError::empty);
    rig.elapse();
    // The plan is used up, so the retry gets the fake's default error. It is a microphone code
    // even on this speaker lane, because factory errors pass through unchanged.
    EXPECT_EQ(rig.next_failure(), "mic_open_failed");
}

// The exception's own message does not reach the event; the worker reports only that no result
// came back.
TEST(Recovery, ThrowingFactoryIsAClosedChannel) {
    LaneRig rig(Mic);
    rig.factory->plan([]() -> LaneResult { throw std::runtime_error("device exploded"); });
    rig.start();
    EXPECT_EQ(rig.next_failure(), mic_init("channel closed"));
}

TEST(Recovery, CancellationEndsTheWorkerWithoutFurtherEvents) {
    LaneRig rig(Mic);
    auto gate = std::make_shared<fake::Gate>();
    auto script = std::make_shared<fake::Script>();
    rig.factory->plan([gate, script] {
        gate->wait();
        return LaneResult(RunningLane{"MicA", std::make_unique<fake::ScriptedStream>(script)});
    });
    rig.start();
    // Cancelling only after the factory was entered ensures that the startup is really blocked at
    // that moment.
    ASSERT_TRUE(rig.factory->wait_calls(1));
    rig.cancel.cancel();
    // Returns although the gate is still closed, so the worker does not wait for a blocked start
    // when it is cancelled.
    rig.worker.join();
    EXPECT_EQ(rig.events.recv(), std::nullopt) << "no event, and the worker released its sender";
    // The start thread is left to finish on its own; what it delivers late is dropped.
    gate->release();
    // The late lane is delivered on the start thread, so its dropped flag is meaningful only after
    // that thread has finished.
    EXPECT_TRUE(wait_for_startup_threads(10s));
    EXPECT_TRUE(script->dropped.load());
}

TEST(Recovery, ClosedRequestChannelOrGoneJoinerEndsTheWorker) {
    {
        LaneRig rig(Mic);
        rig.start();
        rig.next_failure();
        // The worker has just reported a failure and would retry after 1 s. The clock never moves,
        // so it must end because the request channel closed, not because the pause ran out.
        rig.requests.reset();
        rig.worker.join();
    }
    {
        LaneRig rig(Mic);
        auto script = std::make_shared<fake::Script>();
        rig.factory->plan(FakeFactory::opens("MicA", script));
        rig.start();
        // Closed before there is any audio, so the worker's first attempt to send an event finds
        // no receiver. It must then end and drop the stream.
        rig.events.close();
        script->chunk(1920);
        rig.worker.join();
        EXPECT_TRUE(script->dropped.load());
    }
}

// Runs the job without a recovery worker. At most one startup per lane may be pending: a second
// one for the same lane is refused at once, while another lane proceeds.
TEST(AudioStartup, CancelledJobAndConcurrentJobsOfOneLane) {
    auto gate = std::make_shared<fake::Gate>();
    std::atomic<int> calls{0};
    auto blocking = std::make_shared<const LaneFactory>([&](const auto&, const auto&) -> LaneResult {
        ++calls;
        gate->wait();
        return qrt::unexpected(CaptureError(CaptureError::Code::SpeakerStreamSetupFailed));
    });
    auto quick = std::make_shared<const LaneFactory>([&](const auto&, const auto&) -> LaneResult {
        return qrt::unexpected(CaptureError(CaptureError::Code::MicOpenFailed));
    });
    // Pairs a job with the receiver of its single result. When run_audio_startup has returned,
    // that result can be read without waiting.
    auto job = [](CaptureSource lane, std::shared_ptr<const LaneFactory> f, qrt::CancelToken cancel) {
        auto [tx, rx] = qrt::oneshot<LaneResult>();
        return std::pair{StartupJob{std::nullopt, {}, lane, std::move(f), std::move(tx), std::move(cancel)},
                         std::move(rx)};
    };
    {
        qrt::CancelToken cancelled;
        cancelled.cancel();
        auto [j, rx] = job(Speaker, blocking, cancelled);
        run_audio_startup(std::move(j));
        EXPECT_EQ(rx.try_recv()->error().text(), speaker_init("capture cancelled"));
        // A job cancelled beforehand must not touch the device at all, so the factory count stays
        // at zero.
        EXPECT_EQ(calls.load(), 0);
    }
    auto [first, first_rx] = job(Speaker, blocking, qrt::CancelToken());
    // Runs on its own thread because the factory blocks on the gate. The loop after it waits for
    // the factory to be entered, so the speaker lane is certainly occupied when the second job
    // starts.
    std::thread running([j = std::move(first)]() mutable { run_audio_startup(std::move(j)); });
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    auto [second, second_rx] = job(Speaker, blocking, qrt::CancelToken());
    // Called directly on the test thread: if this job reached the blocking factory, it would hang,
    // since the gate is released only further down.
    run_audio_startup(std::move(second));
    EXPECT_EQ(second_rx.try_recv()->error().text(), speaker_init("previous audio startup is still pending"));
    auto [mic, mic_rx] = job(Mic, quick, qrt::CancelToken());
    run_audio_startup(std::move(mic));
    EXPECT_EQ(mic_rx.try_recv()->error().text(), "mic_open_failed") << "the other lane is not held up";
    gate->release();
    running.join();
    // The refused second job did not disturb the first, which still delivers its own factory
    // error.
    EXPECT_EQ(first_rx.try_recv()->error().text(), "speaker_stream_setup_failed");
}

struct ErrorText {
    CaptureError error;
    const char* text;
};

class CaptureErrorTexts : public ::testing::TestWithParam<ErrorText> {};

TEST_P(CaptureErrorTexts, RenderAsTheirCode) { EXPECT_EQ(GetParam().error.text(), GetParam().text); }

// The index makes the names code0 to code10. Test names must be unique and free of spaces and
// punctuation such as colons, so the error texts themselves could not serve.
INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureErrorTexts,
    ::testing::Values(ErrorText{CaptureError(CaptureError::Code::NoInputDevice), "no input device found"},
                      ErrorText{CaptureError(CaptureError::Code::MicOpenFailed), "mic_open_failed"},
                      ErrorText{CaptureError(CaptureError::Code::MicStreamSetupFailed), "mic_stream_setup_failed"},
                      ErrorText{CaptureError::mic_init("x"), "microphone capture initialization failed: x"},
                      ErrorText{CaptureError::mic_init(""), "microphone capture initialization failed: "},
                      ErrorText{CaptureError(CaptureError::Code::SpeakerStreamSetupFailed), "speaker_stream_setup_failed"},
                      ErrorText{CaptureError::speaker_init("y"), "system audio capture initialization failed: y"},
                      ErrorText{CaptureError(CaptureError::Code::MicResampleFailed), "mic_resample_failed"},
                      ErrorText{CaptureError(CaptureError::Code::SpeakerResampleFailed), "speaker_resample_failed"},
                      ErrorText{CaptureError(CaptureError::Code::MicStreamEnded), "mic_stream_ended"},
                      ErrorText{CaptureError(CaptureError::Code::SpeakerStreamEnded), "speaker_stream_ended"}),
    [](const auto& info) { return "code" + std::to_string(info.index); });
