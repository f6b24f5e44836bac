// Test support of the system-audio back ends: waiting for streams on a chosen server (such as a
// private PipeWire stack's), playback from this process with chosen stream properties, and tone
// files.
#pragma once

#include "mic_test_support.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pipewire.h"
#include "audio_utils/pulse.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace speaker_test {

using namespace std::chrono_literals;

// Waits until the server lists at least `count` sink inputs.
inline bool wait_sink_inputs(const std::string& server, std::size_t count) {
    return testkit::wait_until([&] {
        const auto out = audio_testing::pactl_text({"list", "short", "sink-inputs"}, server);
        return std::size_t(std::count(out.begin(), out.end(), '\n') + (out.empty() ? 0 : 1)) >= count;
    }, 30s);
}

// A stereo 1 kHz tone at half scale on the right channel only, the left one silent.
inline std::string make_right_only_tone(const testkit::TempDir& dir, int seconds) {
    const std::string path = (dir / "right1000.wav").string();
    auto r = testkit::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                           std::to_string(seconds), "sine", "1000", "vol", "0.5", "remix", "0", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// A playback stream of this process on the default server, with its own "application.process.id"
// (absent: the library's, i.e. ours) and optionally corked. It plays nothing; it only exists.
class OwnStream {
public:
    OwnStream(const std::string& sink, std::optional<std::string> process_id, bool corked) {
        auto created = audio_utils::PulseConnection::create("speaker-test-player");
        if (!created) return;
        m_conn.emplace(std::move(*created));
        if (m_conn->connect() != 0 || m_conn->start() != 0) return;
        if (m_conn->wait_ready({.limit = std::chrono::seconds(30)}) != audio_utils::WaitOutcome::ready) return;
        audio_utils::ProplistPtr props(pa_proplist_new());
        if (process_id) pa_proplist_sets(props.get(), "application.process.id", process_id->c_str());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        {
            auto guard = m_conn->lock();
            m_stream.reset(pa_stream_new_with_proplist(m_conn->context(), "speaker-test", &spec, nullptr, props.get()));
            if (!m_stream) return;
            const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
            if (pa_stream_connect_playback(m_stream.get(), sink.c_str(), nullptr, flags, nullptr, nullptr) != 0)
                return;
        }
        m_ready = m_conn->wait_stream_ready(m_stream.get(), {.limit = std::chrono::seconds(30)}) ==
                  audio_utils::WaitOutcome::ready;
    }
    ~OwnStream() {
        if (!m_conn) return;
        if (m_stream) {
            auto guard = m_conn->lock();
            pa_stream_disconnect(m_stream.get());
            m_stream.reset();
        }
        m_conn->close();
    }
    bool ready() const { return m_ready; }

private:
    std::optional<audio_utils::PulseConnection> m_conn;
    audio_utils::StreamPtr m_stream;
    bool m_ready = false;
};

// Once the tone has reached the lane, reads `count` chunks of `chunk` samples; they must hold
// the 1 kHz tone at `level_db`.
inline void expect_lane_tone(audio_actual::LaneStream& lane, std::size_t count, std::size_t chunk, double rate,
                             double level_db = mic_test::tone_rms_db) {
    auto read = mic_test::read_after_onset(lane, count);
    ASSERT_EQ(read.chunks.size(), count) << (read.ended ? "the lane ended" : "too few chunks");
    for (const auto& c : read.chunks) ASSERT_EQ(c.size(), chunk);
    const auto tail = mic_test::joined(read.chunks);
    EXPECT_NEAR(mic_test::peak_frequency(tail, rate), 1000.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), level_db, 1.0);
}

} // namespace speaker_test
