/*
 * Drives a whole capture, from start_capture or begin_capture to teardown, against scripted or
 * ring-backed lanes instead of audio devices. Tests hand over a microphone factory, a speaker
 * factory, an optional echo canceller and a clock, feed samples in through a script or a ring, and
 * read the resulting messages back with next and next_of. The factories run on other threads than
 * the test, so the fakes share state with it through mutexes, atomics and gates. A script or ring
 * exists only once its factory has been called, so tests wait for it before feeding it. Dropping
 * handles.stream is the teardown, and what the factories refer to has to outlive it.
 */
#include "audio_actual/capture_stream.h"
#include "fake_echo.h"
#include "fake_lane.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

using namespace audio_actual;
using namespace std::chrono_literals;

namespace {

// A factory that opens scripted lanes, one script per call, and counts its calls.
struct ScriptedFactory {
    // Guards scripts and preferred, which the factory fills on a capture thread while the test
    // thread looks at them. The tests set device and fails before start_capture, so those writes
    // need no lock.
    std::mutex m;
    // Gets one entry per successful open, while preferred gets one per call. The indexes of the
    // two agree only as long as fails stays false.
    std::vector<std::shared_ptr<fake::Script>> scripts;
    std::vector<std::optional<std::string>> preferred;
    std::optional<std::string> device;
    bool fails = false;

    // The lambda keeps a bare this, so the ScriptedFactory must outlive the capture. The tests
    // declare it before handles, which are therefore destroyed first.
    LaneFactory factory() {
        return [this](const std::optional<std::string>& pref, const std::vector<std::string>&) -> LaneResult {
            std::lock_guard l(m);
            preferred.push_back(pref);
            // The call is already recorded in preferred at this point, so calls() includes failed
            // opens.
            if (fails) return qrt::unexpected(CaptureError(CaptureError::Code::SpeakerStreamSetupFailed));
            scripts.push_back(std::make_shared<fake::Script>());
            // The lane and the test share the script, which lets the test queue chunks for a lane
            // that is already running.
            return RunningLane{device, std::make_unique<fake::ScriptedStream>(scripts.back())};
        };
    }
    // Waits for the lane of open number i, counted from 0, by polling up to 10,000 times with 1 ms
    // between tries, so for at least 10 s. On timeout it records a failure and returns a script
    // tied to no lane, so the caller can go on without a null check.
    std::shared_ptr<fake::Script> script(std::size_t i) {
        for (int tries = 0; tries < 10000; ++tries) {
            {
                // The lock ends with this inner block, before the sleep; held across the sleep, it
                // would keep the factory from adding the script being waited for.
                std::lock_guard l(m);
                if (scripts.size() > i) return scripts[i];
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "lane " << i << " never opened";
        return std::make_shared<fake::Script>();
    }
    std::size_t calls() {
        std::lock_guard l(m);
        return preferred.size();
    }
};

// Turns a timeout or a closed stream into a recorded failure plus a made-up CaptureFatal, so loops
// that stop on CaptureFatal also stop when nothing arrives. A test that expects an error has to
// call next_until itself.
CaptureMessage next(CaptureStream& stream) {
    auto r = stream.next_until(std::chrono::steady_clock::now() + 10s);
    if (!r) {
        ADD_FAILURE() << "no message: " << qrt::to_string(r.error());
        return CaptureFatal{CaptureError(CaptureError::Code::MicStreamEnded)};
    }
    return std::move(r).value();
}

// The next message of kind T (others skipped); throws when it never comes.
template <class T>
T next_of(CaptureStream& stream) {
    // The limit of 200 messages keeps a stream that goes on sending other kinds from holding the
    // test forever. T is checked before CaptureFatal, so a wanted message is returned even when it
    // is the fatal one.
    for (int i = 0; i < 200; ++i) {
        auto m = next(stream);
        if (auto* t = std::get_if<T>(&m)) return *t;
        if (std::holds_alternative<CaptureFatal>(m)) break;
    }
    // There is no T to return here, and the exception ends the calling test as a failure.
    throw std::runtime_error("message kind never came");
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

TEST(CaptureStream, DropRightAfterStartJoinsAtOnceWithoutMessages) {
    auto gate = std::make_shared<fake::Gate>();
    // The gate is captured by value, so the shared pointer keeps it alive for a startup thread
    // that is still waiting on it after the stream is gone.
    auto blocked = [gate](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
        gate->wait();
        return qrt::unexpected(CaptureError(CaptureError::Code::NoInputDevice));
    };
    auto handles = start_capture(fake::capture_config, "TestMic", true, CaptureBackends{blocked, blocked, nullptr, &qrt::steady()});
    // Both factories are blocked, so no lane can open or fail yet. The error has to be timeout
    // rather than closed: the stream is alive and merely silent.
    EXPECT_EQ(handles.stream->next_until(std::chrono::steady_clock::now() + 50ms).error(), qrt::RecvError::timeout);
    const auto t = std::chrono::steady_clock::now();
    handles.stream.reset();
    const double took = ms_since(t);
    RecordProperty("drop_ms", std::to_string(took));
    // Measured, not bounded: a drop that waited for the opening devices would never return,
    // since they open only after it.
    std::printf("dropping a capture whose devices are still opening took %.2f ms\n", took);
    handles.reopen("TestMic", true); // still callable, goes nowhere
    handles.reopen_system_audio(false);
    // Opened only after the drop, so the reset above cannot have profited from finished factories.
    // The blocked startup threads can now return their error, and the wait below keeps them from
    // running on into the next test.
    gate->release();
    EXPECT_TRUE(wait_for_startup_threads(30s));
}

TEST(CaptureStream, DropWhileRunningStopsBothCapturesAndJoins) {
    // Ring-backed lanes with writer threads that the captures' stop() joins.
    struct Lane {
        // Assigned inside the factory and joined in on_stop, so after a complete stop it is no
        // longer joinable, which the end of the test checks.
        std::thread writer;
        std::atomic<bool> run{true};
        std::atomic<int> stops{0};
    };
    auto mic = std::make_shared<Lane>();
    auto speaker = std::make_shared<Lane>();
    // Builds one factory per lane. The Lane is held by shared pointer in the factory, the writer
    // thread and on_stop alike, so it lasts as long as the last of them.
    auto factory = [](std::shared_ptr<Lane> lane, std::optional<std::string> name, std::uint32_t rate) {
        return [lane, name, rate](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
            auto capture = std::make_unique<fake::RingCapture>(rate, false);
            // Taken before the capture moves into the stream. Moving a unique_ptr leaves the
            // object where it is, so the writer thread can use this pointer until on_stop has
            // joined it.
            auto* cap = capture.get();
            lane->writer = std::thread([lane, cap, rate] {
                RtRingWriter w(std::move(cap->producer()), cap->signals(), 1);
                // One block is 10 ms of sound, 480 samples at 48000 or 441 at 44100, which matches
                // the sleep after each write and gives roughly real-time delivery.
                const auto block = fake::sine(440.0, rate, rate / 100, 0.3);
                while (lane->run) {
                    w.write_bytes(std::as_bytes(std::span(block)));
                    std::this_thread::sleep_for(10ms);
                }
                cap->signals()->mark_ended();
            });
            // The flag must be cleared before the join, or the writer would loop on and the join
            // would not return. A second call would join a thread that is no longer joinable,
            // which throws, so stop has to happen once.
            capture->on_stop = [lane] {
                ++lane->stops;
                lane->run = false;
                lane->writer.join();
            };
            auto stream = make_lane_stream(std::move(capture), fake::capture_config);
            return RunningLane{name, std::move(stream).value()};
        };
    };
    auto handles = start_capture(fake::capture_config, std::nullopt, false,
                                 CaptureBackends{factory(mic, "TestMic", 48000), factory(speaker, std::nullopt, 44100),
                                                 nullptr, &qrt::steady()});
    // Both lanes running: each has opened (a loaded machine can start one late), then a frame.
    bool mic_open = false, speaker_open = false;
    // The lanes may open in either order, so each message sets the flag of its own source. If one
    // never opens, next_of throws and ends the wait.
    while (!mic_open || !speaker_open) {
        const auto opened = next_of<LaneOpened>(*handles.stream);
        (opened.source == CaptureSource::Mic ? mic_open : speaker_open) = true;
    }
    auto frame = next_of<AudioFrame>(*handles.stream);
    ASSERT_NE(frame.mic, nullptr);
    const auto t = std::chrono::steady_clock::now();
    handles.stream.reset();
    const double took = ms_since(t);
    RecordProperty("drop_ms", std::to_string(took));
    std::printf("dropping a running capture (both lanes, writer threads joined) took %.2f ms\n", took);
    // Read straight after the reset with no further waiting: the drop itself must have stopped
    // each lane once and joined its writer before returning.
    EXPECT_EQ(mic->stops.load(), 1);
    EXPECT_EQ(speaker->stops.load(), 1);
    EXPECT_FALSE(mic->writer.joinable());
    EXPECT_FALSE(speaker->writer.joinable());
}

// A lane that opens at once on a ring at the target rate (no resampling), so the test can
// write what the device "captured" and find it sample for sample in the frames.
struct OpenedLane {
    // Guards capture and stops, which the factory and on_stop write on capture threads while the
    // test thread reads them.
    std::mutex m;
    std::condition_variable cv;
    // Not owned: the ring belongs to the lane stream, so the pointer is good only while that
    // stream lives. Later tests compare it with null to learn whether the lane opened at all.
    fake::RingCapture* capture = nullptr;
    int stops = 0;

    LaneFactory factory(std::optional<std::string> name) {
        return [this, name](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
            auto ring = std::make_unique<fake::RingCapture>(fake::capture_config.sample_rate, false);
            ring->on_stop = [this] {
                std::lock_guard l(m);
                ++stops;
                cv.notify_all();
            };
            {
                // Published before the ring moves into the stream; the move transfers ownership
                // without changing the address.
                std::lock_guard l(m);
                capture = ring.get();
            }
            cv.notify_all();
            return RunningLane{name, make_lane_stream(std::move(ring), fake::capture_config).value()};
        };
    }
    // The predicate also covers a lane that opened before this call, whose notification has
    // already passed. After 10 s without an open it returns null, so callers assert on the result
    // before using it.
    fake::RingCapture* wait_opened() {
        std::unique_lock l(m);
        cv.wait_for(l, 10s, [&] { return capture != nullptr; });
        return capture;
    }
};

// Leaves a capture with one working lane, so what the test reads depends on the microphone alone.
LaneFactory failing_lane() {
    return [](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
        return qrt::unexpected(CaptureError(CaptureError::Code::SpeakerStreamSetupFailed));
    };
}

// begin_capture opens the devices before start_capture is even called; what they capture in
// between is the start of the first frames, from the very first sample on.
TEST(CaptureStream, LanesBegunEarlyKeepWhatTheyCapturedBeforeTheStart) {
    OpenedLane mic;
    auto launch = begin_capture(fake::capture_config, "TestMic",
                                CaptureBackends{mic.factory("TestMic"), failing_lane(), nullptr, &qrt::steady()});
    fake::RingCapture* capture = mic.wait_opened();
    ASSERT_NE(capture, nullptr) << "the microphone opens before start_capture";
    // Three chunks of 1920, 5760 samples in all, so the early audio spans several frames.
    std::vector<float> said(3 * 1920);
    // Gives every sample its own value, from 1/8192 up to 5760/8192, about 0.703. All are exact in
    // a float and none is zero, so a lost, shifted or silenced sample breaks the exact comparison
    // at the end.
    for (std::size_t i = 0; i < said.size(); ++i) said[i] = static_cast<float>(i + 1) / 8192.0f;
    // The ring has to take the whole write at once. A partial write would lose samples before the
    // capture started and make the comparison meaningless.
    ASSERT_EQ(capture->write(said).written, said.size());

    auto handles = start_capture(std::move(launch), false);
    std::vector<float> heard;
    // Counts samples instead of frames, so the result does not depend on how the audio is divided
    // among them.
    while (heard.size() < said.size()) {
        auto frame = next_of<AudioFrame>(*handles.stream);
        heard.insert(heard.end(), frame.mic->begin(), frame.mic->end());
    }
    // The last frame may reach past the written samples; only the part that was written is
    // compared.
    heard.resize(said.size());
    EXPECT_EQ(heard, said);
}

// A launch dropped before start_capture cancels its starts: a lane that opens anyway is stopped.
TEST(CaptureStream, DroppedLaunchStopsALaneThatOpensLate) {
    // Two gates fix the order: entered tells the test that the factory is running, and gate holds
    // the factory there until the launch is gone.
    auto entered = std::make_shared<fake::Gate>();
    auto gate = std::make_shared<fake::Gate>();
    OpenedLane mic;
    auto late = [entered, gate, inner = mic.factory("TestMic")](const std::optional<std::string>& preferred,
                                                                const std::vector<std::string>& avoid) {
        entered->release();
        gate->wait();
        return inner(preferred, avoid);
    };
    {
        // The launch lives only in this block and is destroyed at its end, while the factory is
        // still held at the gate. Without the wait on entered, the drop could come before the
        // factory was even called.
        auto launch = begin_capture(fake::capture_config, std::nullopt, CaptureBackends{late, failing_lane(), nullptr, &qrt::steady()});
        entered->wait();
    }
    gate->release();
    ASSERT_NE(mic.wait_opened(), nullptr);
    // The stop may happen on a startup thread after the lane has opened, so the count is read only
    // once those threads are done.
    ASSERT_TRUE(wait_for_startup_threads(30s));
    std::lock_guard l(mic.m);
    EXPECT_EQ(mic.stops, 1);
}

TEST(CaptureStream, StalledConsumerLosesNothing) {
    ScriptedFactory mic;
    mic.device = "TestMic";
    ScriptedFactory speaker;
    speaker.fails = true;
    auto handles = start_capture(fake::capture_config, std::nullopt, false,
                                 CaptureBackends{mic.factory(), speaker.factory(), nullptr, &qrt::steady()});
    auto script = mic.script(0);
    constexpr int total = 100; // far more than the 32 messages the output channel holds
    // Each chunk is filled with its own number, so the first sample of a frame tells which chunk
    // it came from.
    for (int i = 0; i < total; ++i) script->chunk(1920, static_cast<float>(i));
    std::this_thread::sleep_for(300ms); // the consumer reads nothing for a while
    int expected = 0;
    while (expected < total) {
        auto m = next(*handles.stream);
        if (std::holds_alternative<CaptureFatal>(m)) break;
        if (auto* f = std::get_if<AudioFrame>(&m)) {
            // Comparing with a running count catches a lost, repeated or reordered chunk at the
            // first wrong frame, not only a wrong total.
            ASSERT_EQ((*f->mic)[0], static_cast<float>(expected));
            // The speaker lane fails to open, so its side of the frame is filled with 1920 zeros
            // instead of being left out.
            EXPECT_EQ(*f->speaker, std::vector<float>(1920, 0.0f));
            ++expected;
        }
    }
    EXPECT_EQ(expected, total);
}

// The lanes start independently, so a test that wants both up orders them: the system audio
// delivers first, and its chunk waits for the microphone's first start; the microphone's first
// chunk then forms the first pair, which is returned.
AudioFrame bring_both_up(CaptureStream& stream, ScriptedFactory& mic, ScriptedFactory& speaker) {
    speaker.script(0)->chunk(1920, -0.5f);
    // The microphone gets its chunk only after this message has arrived; queuing both chunks at
    // once would leave the order to the thread scheduler.
    EXPECT_EQ(next_of<LaneOpened>(stream).source, CaptureSource::Speaker);
    mic.script(0)->chunk(1920, 0.5f);
    EXPECT_EQ(next_of<LaneOpened>(stream).source, CaptureSource::Mic);
    return next_of<AudioFrame>(stream);
}

TEST(CaptureStream, ReopenForcesTheMicAndOnlyAsksTheSpeaker) {
    ScriptedFactory mic;
    mic.device = "MicA";
    ScriptedFactory speaker;
    auto handles = start_capture(fake::capture_config, "MicA", false,
                                 CaptureBackends{mic.factory(), speaker.factory(), nullptr, &qrt::steady()});
    auto f = bring_both_up(*handles.stream, mic, speaker);
    EXPECT_EQ((*f.mic)[0], 0.5f);
    EXPECT_EQ((*f.speaker)[0], -0.5f) << "the system audio's first chunk waited for the microphone";

    // The second argument is force. The microphone gives up a working lane and reports it as
    // failed with the text checked below, while the speaker, which is delivering, ignores the
    // request.
    handles.reopen("MicB", true);
    auto failed = next_of<LaneFailed>(*handles.stream);
    EXPECT_EQ(failed.source, CaptureSource::Mic);
    EXPECT_EQ(failed.error.text(), "microphone capture initialization failed: retry requested");
    // The speaker handles its request before its next chunk; that chunk goes out alone.
    speaker.script(0)->chunk(1920, -2.0f);
    for (;;) {
        auto m = next(*handles.stream);
        if (auto* lf = std::get_if<LaneFailed>(&m)) ADD_FAILURE() << "unexpected failure " << lf->error.text();
        if (auto* af = std::get_if<AudioFrame>(&m)) {
            // The value -2.0 differs from the earlier -0.5, so this frame must hold the chunk
            // queued after the reopen request.
            EXPECT_EQ((*af->speaker)[0], -2.0f);
            break;
        }
        if (std::holds_alternative<CaptureFatal>(m)) break;
    }
    EXPECT_EQ(speaker.calls(), 1u) << "force false while delivering: the speaker keeps running";
    // Called for its wait, not its result: the factory stores the preferred name before the script
    // under one lock, so once script 1 exists, preferred has an entry 1.
    mic.script(1);
    EXPECT_EQ(mic.preferred.at(1), "MicB");
}

TEST(CaptureStream, ReopenSystemAudioSwitchesEchoOffBeforeTheRestart) {
    ScriptedFactory mic;
    ScriptedFactory speaker;
    auto echo = std::make_shared<fake::Echo>();
    auto handles = start_capture(fake::capture_config, std::nullopt, true,
                                 CaptureBackends{mic.factory(), speaker.factory(), echo, &qrt::steady()});
    // A non-null extra shows that echo cancellation was on while both lanes delivered, which gives
    // the null check further down its meaning.
    EXPECT_NE(bring_both_up(*handles.stream, mic, speaker).extra, nullptr);

    handles.reopen_system_audio(false);
    EXPECT_EQ(next_of<LaneFailed>(*handles.stream).source, CaptureSource::Speaker);
    // Script 1 belongs to the restarted speaker lane; the microphone was not restarted, so it is
    // still fed through script 0. Waiting for LaneOpened before the microphone's chunk makes the
    // two chunks form one pair.
    speaker.script(1)->chunk(1920, 0.1f);
    EXPECT_EQ(next_of<LaneOpened>(*handles.stream).source, CaptureSource::Speaker);
    mic.script(0)->chunk(1920, 0.5f);
    auto f = next_of<AudioFrame>(*handles.stream);
    EXPECT_EQ((*f.mic)[0], 0.5f);
    EXPECT_EQ((*f.speaker)[0], 0.1f);
    EXPECT_EQ(f.extra, nullptr) << "echo cancellation is off now";
    EXPECT_EQ(speaker.calls(), 2u);
}

TEST(CaptureStream, EndsByItselfOnceTheLanesHaveNoRequestersLeft) {
    ScriptedFactory mic;
    mic.device = "TestMic";
    ScriptedFactory speaker;
    speaker.fails = true;
    auto handles = start_capture(fake::capture_config, std::nullopt, false,
                                 CaptureBackends{mic.factory(), speaker.factory(), nullptr, &qrt::steady()});
    mic.script(0)->chunk(1920, 3.0f);
    EXPECT_EQ((*next_of<AudioFrame>(*handles.stream).mic)[0], 3.0f);
    // Clearing both functions releases what they hold, and with that the means to request a
    // restart. The stream is kept, so the end must come from the capture and not from a drop.
    handles.reopen = nullptr;
    handles.reopen_system_audio = nullptr;
    for (;;) {
        // Calls next_until directly because next would record the expected closed error as a
        // failure. Messages still queued are read and skipped first, and a timeout fails the check
        // on the error.
        auto r = handles.stream->next_until(std::chrono::steady_clock::now() + 10s);
        if (!r) {
            EXPECT_EQ(r.error(), qrt::RecvError::closed);
            break;
        }
    }
}

// Real writer threads, fast consumers, restarts from another thread and a drop in the middle of
// it all: run under ThreadSanitizer to check the handshakes.
TEST(CaptureStream, StressWithWritersRestartsAndDrop) {
    struct Lane {
        std::mutex m;
        std::vector<std::thread> writers;
    };
    auto lanes = std::make_shared<Lane>();
    auto factory = [lanes](std::uint32_t rate, std::optional<std::string> name) {
        return [lanes, rate, name](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
            auto capture = std::make_unique<fake::RingCapture>(rate, true);
            auto* cap = capture.get();
            // Made afresh on each open, so a reopened lane has its own flag and thread and
            // stopping the old one cannot end the new one's writer.
            auto run = std::make_shared<std::atomic<bool>>(true);
            auto writer = std::make_shared<std::thread>([cap, run, rate] {
                RtRingWriter w(std::move(cap->producer()), cap->signals(), 1);
                std::mt19937 rng(rate);
                const auto block = fake::sine(440.0, rate, 4096, 0.3);
                while (*run) {
                    // Writes between 1 and 4096 samples, and about one write in four is followed
                    // by a short sleep, so the reader meets both bursts and gaps. The fixed seed
                    // repeats the same sequence of sizes for a given rate.
                    const auto n = std::uniform_int_distribution<std::size_t>(1, 4096)(rng);
                    w.write_bytes(std::as_bytes(std::span(block.data(), n)));
                    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                cap->signals()->mark_ended();
            });
            capture->on_stop = [run, writer] {
                *run = false;
                writer->join();
            };
            return RunningLane{name, std::move(make_lane_stream(std::move(capture), fake::capture_config)).value()};
        };
    };
    auto echo = std::make_shared<fake::Echo>();
    auto handles = start_capture(fake::capture_config, "TestMic", true,
                                 CaptureBackends{factory(48000, "TestMic"), factory(44100, std::nullopt), echo,
                                                 &qrt::steady()});
    std::atomic<bool> poking{true};
    std::thread poker([&] {
        std::mt19937 rng(3);
        while (poking) {
            // Pauses 20 to 49 ms between requests, leaving the lanes some time to deliver frames
            // between restarts.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 30));
            if (rng() % 2) handles.reopen(rng() % 2 ? "TestMic" : "OtherMic", rng() % 2);
            else handles.reopen_system_audio(rng() % 2);
        }
    });
    // Frames keep coming while the lanes are reopened at random; the deadline is only there
    // for a capture that stopped.
    std::size_t frames = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + 30s;
    while (frames < 50 && std::chrono::steady_clock::now() < until) {
        // The short timeout brings the loop back to its 30 s deadline even when nothing arrives.
        // Timeouts and other message kinds are not counted as frames.
        auto r = handles.stream->next_until(std::chrono::steady_clock::now() + 100ms);
        if (r && std::holds_alternative<AudioFrame>(*r)) {
            auto& f = std::get<AudioFrame>(*r);
            ASSERT_LE(f.mic->size(), 1920u);
            if (f.extra) {
                // The echo output covers just the stretch that both sides have, so it is as long
                // as the shorter of the two.
                EXPECT_EQ(f.extra->size(), std::min(f.mic->size(), f.speaker->size()));
            }
            ++frames;
        }
    }
    // The poker is still sending requests at this point, so the drop can meet a restart in
    // progress; it is told to stop only afterwards.
    handles.stream.reset();
    poking = false;
    poker.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(frames, 50u);
    std::printf("stress: %zu frames in %.2f s\n", frames, took);
}

TEST(CaptureStreamDeathTest, ZeroChunkOrRateIsABrokenInvariant) {
    // The threadsafe style runs the test binary again for the dying child instead of continuing
    // from a fork, which matters in a process that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto none = [](const std::optional<std::string>&, const std::vector<std::string>&) -> LaneResult {
        return qrt::unexpected(CaptureError(CaptureError::Code::NoInputDevice));
    };
    // Each call has one zero and one valid value, so both checks are exercised separately.
    // Matching the message shows that the process died of the configuration and not of the
    // factories' error.
    EXPECT_DEATH(start_capture(CaptureConfig{0, 16000}, std::nullopt, false, CaptureBackends{none, none, nullptr, &qrt::steady()}),
                 "capture chunk and sample rate must be above zero");
    EXPECT_DEATH(start_capture(CaptureConfig{1920, 0}, std::nullopt, false, CaptureBackends{none, none, nullptr, &qrt::steady()}),
                 "capture chunk and sample rate must be above zero");
}
