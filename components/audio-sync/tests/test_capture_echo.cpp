// The echo services inside a real capture task (audio_actual::start_capture) whose two lanes
// are scripted streams: frames carry the processed microphone when the canceller works, and
// a failing canceller gives "aec_failed" and frames without it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio_actual/capture_stream.h"
#include "audio_sync/dtln_echo_hooks.h"
#include "log/log.h"
#include "aec/tests/test_models.h"

namespace {

using namespace std::chrono_literals;

using aec_testing::test_model;

// A lane whose chunks the test hands over.
struct Script {
    std::mutex mutex;
    std::deque<std::vector<float>> chunks;
    qrt::Notifier waker;
    void push(std::vector<float> chunk) {
        {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(chunk));
        }
        waker.notify();
    }
};

class ScriptedStream final : public audio_actual::LaneStream {
public:
    explicit ScriptedStream(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    audio_actual::LaneItem poll_next() override {
        std::lock_guard lock(m_script->mutex);
        if (m_script->chunks.empty()) return audio_actual::LaneItem::pending();
        auto chunk = std::move(m_script->chunks.front());
        m_script->chunks.pop_front();
        return audio_actual::LaneItem::chunk(std::move(chunk));
    }
    qrt::Notifier& waker() noexcept override { return m_script->waker; }

private:
    std::shared_ptr<Script> m_script;
};

audio_actual::LaneFactory factory(std::shared_ptr<Script> script, std::optional<std::string> name) {
    return [script, name](const std::optional<std::string>&, const std::vector<std::string>&) -> audio_actual::LaneResult {
        return audio_actual::RunningLane{name, std::make_unique<ScriptedStream>(script)};
    };
}

struct Run {
    std::vector<audio_actual::AudioFrame> frames;
};

// A lane reports Opened with its first chunk. To start from empty queues with both lanes
// live, the microphone opens first (its chunk waits for the other lane's first start), then
// the system audio, whose chunk takes it; then `pairs` noise pairs go in and their frames are
// collected.
Run capture(std::shared_ptr<audio_actual::EchoHooks> hooks, std::size_t pairs) {
    auto mic = std::make_shared<Script>();
    auto speaker = std::make_shared<Script>();
    audio_actual::CaptureBackends backends{factory(mic, "Scripted Mic"), factory(speaker, std::nullopt),
                                           std::move(hooks)};
    auto handles = audio_actual::start_capture({}, std::nullopt, true, std::move(backends));
    Run run;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto next = [&]() -> std::optional<audio_actual::CaptureMessage> {
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = handles.stream->next_until(std::chrono::steady_clock::now() + 200ms);
            if (message) return std::move(*message);
        }
        ADD_FAILURE() << "the capture went quiet";
        return std::nullopt;
    };
    auto wait_for = [&](auto is_it) {
        while (auto message = next())
            if (is_it(*message)) return true;
        return false;
    };
    auto opened = [](audio_actual::CaptureSource source) {
        return [source](const audio_actual::CaptureMessage& m) {
            auto* o = std::get_if<audio_actual::LaneOpened>(&m);
            return o && o->source == source;
        };
    };
    auto real_frame = [](const audio_actual::CaptureMessage& m) {
        auto* f = std::get_if<audio_actual::AudioFrame>(&m);
        return f && !f->filler;
    };
    const std::vector<float> silence(1920, 0.0f);
    mic->push(silence);
    if (!wait_for(opened(audio_actual::CaptureSource::Mic))) return run;
    speaker->push(silence);
    if (!wait_for(opened(audio_actual::CaptureSource::Speaker)) || !wait_for(real_frame)) return run;

    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    for (std::size_t i = 0; i < pairs; ++i) {
        std::vector<float> m(1920), s(1920);
        for (auto& x : m) x = dist(rng);
        for (auto& x : s) x = dist(rng);
        mic->push(std::move(m));
        speaker->push(std::move(s));
    }
    while (run.frames.size() < pairs) {
        auto message = next();
        if (!message) break;
        if (real_frame(*message)) run.frames.push_back(std::get<audio_actual::AudioFrame>(*message));
    }
    return run;
}

TEST(CaptureEcho, FramesCarryTheProcessedMicrophone) {
    auto run = capture(std::make_shared<audio_sync::DtlnEchoHooks>(test_model("const_mask"), test_model("identity_frame")), 3);
    ASSERT_EQ(run.frames.size(), 3u);
    for (const auto& frame : run.frames) {
        ASSERT_TRUE(frame.extra);
        EXPECT_EQ(frame.extra->size(), 1920u);
    }
    // The canceller is a 384-sample delay here: the second frame's processed slice starts
    // with the end of the first raw microphone chunk.
    const auto& first = *run.frames[0].mic;
    const auto& second = *run.frames[1].extra;
    for (std::size_t i = 0; i < 384; ++i) ASSERT_NEAR(second[i], first[1920 - 384 + i], 2e-6f);
}

TEST(CaptureEcho, CancellerErrorLogsAecFailedAndSendsTheFrameWithoutIt) {
    qlog::Capture log;
    auto run = capture(std::make_shared<audio_sync::DtlnEchoHooks>(test_model("mask_without_state"), test_model("identity_frame")), 2);
    ASSERT_EQ(run.frames.size(), 2u);
    for (const auto& frame : run.frames) {
        EXPECT_FALSE(frame.extra);
        EXPECT_EQ(frame.mic->size(), 1920u);
    }
    const auto failures = log.with_message(aec::event_failed);
    ASSERT_EQ(failures.size(), 3u); // the silent pair that lined the lanes up failed too
    EXPECT_EQ(failures[0].level, qlog::Level::warn);
    EXPECT_EQ(failures[0].target, "audio_actual::capture::stream");
    EXPECT_EQ(failures[0].field("error.message"), "MissingOutput(\"Identity_1\")");
}

TEST(CaptureEcho, UnloadableModelsMeanNoCancellerAndNoProcessedSlice) {
    qlog::Capture log;
    auto run = capture(std::make_shared<audio_sync::DtlnEchoHooks>(std::vector<std::byte>(8, std::byte{7}),
                                                                   test_model("identity_frame")),
                       2);
    ASSERT_EQ(run.frames.size(), 2u);
    for (const auto& frame : run.frames) EXPECT_FALSE(frame.extra);
    EXPECT_EQ(log.count(aec::event_init_failed), 1u);
    EXPECT_FALSE(log.has(aec::event_failed));
}

} // namespace
