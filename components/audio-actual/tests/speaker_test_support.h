// Test support of the system-audio back ends: a private PipeWire stack (daemon, session manager
// and PulseAudio server) under the rig's session bus, playback from this process with chosen
// stream properties, and tone files.
#pragma once

#include "mic_test_support.h"
#include "pactl.h"
#include "pulse.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace speaker_test {

using namespace std::chrono_literals;

// PipeWire in a runtime folder of its own (it would share pulse/native with the rig's
// PulseAudio otherwise). `full` runs the session manager and the PulseAudio server too;
// `daemon_only` is a PipeWire daemon without an audio session: streams never get linked.
class PipeWireStack {
public:
    enum class Session { full, daemon_only };

    explicit PipeWireStack(Session session = Session::full) {
        if (auto bus = testkit::missing_session_bus()) {
            m_missing = "PipeWire needs the session bus: " + *bus;
            return;
        }
        if (testkit::run({"sh", "-c", "command -v pipewire && command -v wireplumber && command -v pipewire-pulse"})
                .status != 0) {
            m_missing = "pipewire, wireplumber or pipewire-pulse is not installed";
            return;
        }
        const std::string dir = m_dir.path().string();
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        for (const char* sub : {"home", "state", "config"}) std::filesystem::create_directories(m_dir / sub);
        const testkit::EnvChanges env{{"XDG_RUNTIME_DIR", dir},
                                      {"PIPEWIRE_RUNTIME_DIR", dir},
                                      {"HOME", dir + "/home"},
                                      {"XDG_STATE_HOME", dir + "/state"},
                                      {"XDG_CONFIG_HOME", dir + "/config"},
                                      {"PULSE_SERVER", std::nullopt},
                                      {"DISPLAY", std::nullopt}};
        m_pipewire = testkit::Child::spawn({"pipewire"}, env);
        if (!m_pipewire || !testkit::wait_until([&] { return std::filesystem::exists(m_dir / "pipewire-0"); }, 10s)) {
            m_missing = "pipewire did not come up: " + log();
            return;
        }
        if (session == Session::daemon_only) return;
        m_session = testkit::Child::spawn({"wireplumber"}, env);
        m_pulse = testkit::Child::spawn({"pipewire-pulse"}, env);
        const bool ready = m_session && m_pulse && testkit::wait_until([&] {
            auto r = testkit::run({"pactl", "-s", pulse_server(), "list", "short", "sinks"});
            return r.status == 0 && !r.out.empty();
        }, 15s);
        if (!ready) m_missing = "the PipeWire session did not come up: " + log();
    }

    std::optional<std::string> missing() const { return m_missing; }
    // The daemon keeps its socket but answers nothing.
    void hang_daemon() { m_pipewire->kill(SIGSTOP); }
    std::string runtime_dir() const { return m_dir.path().string(); }
    std::string pulse_server() const { return "unix:" + (m_dir / "pulse" / "native").string(); }
    // This process as a client of the stack (libpipewire and libpulse).
    testkit::EnvChanges client_env() const {
        return {{"PIPEWIRE_RUNTIME_DIR", runtime_dir()}, {"PIPEWIRE_REMOTE", std::nullopt},
                {"PULSE_SERVER", pulse_server()}};
    }
    std::string log() const {
        std::string out;
        for (const auto* c : {&m_pipewire, &m_session, &m_pulse})
            if (*c) out += (*c)->err();
        return out;
    }

private:
    testkit::TempDir m_dir;
    std::optional<std::string> m_missing;
    std::unique_ptr<testkit::Child> m_pipewire, m_session, m_pulse; // killed before the folder goes
};

// Loads a module on a given server, unloads it by index.
class ServerModule {
public:
    ServerModule(std::string server, const std::vector<std::string>& args) : m_server(std::move(server)) {
        std::vector<std::string> argv = {"pactl", "-s", m_server, "load-module"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testkit::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        m_index = audio_testing::trimmed(r.out);
    }
    ~ServerModule() {
        if (!m_index.empty()) testkit::run({"pactl", "-s", m_server, "unload-module", m_index});
    }
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

private:
    std::string m_server;
    std::string m_index;
};

inline std::string pactl_on(const std::string& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl", "-s", server};
    argv.insert(argv.end(), args.begin(), args.end());
    return audio_testing::trimmed(testkit::run(argv).out);
}

// Waits until the server lists at least `count` sink inputs.
inline bool wait_sink_inputs(const std::string& server, std::size_t count) {
    return testkit::wait_until([&] {
        const auto out = pactl_on(server, {"list", "short", "sink-inputs"});
        return std::size_t(std::count(out.begin(), out.end(), '\n') + (out.empty() ? 0 : 1)) >= count;
    }, 10s);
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
        if (m_conn->wait_ready({.limit = std::chrono::seconds(5)}) != audio_utils::WaitOutcome::ready) return;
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
        m_ready = m_conn->wait_stream_ready(m_stream.get(), {.limit = std::chrono::seconds(5)}) ==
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

// Reads `count` chunks of `chunk` samples from the lane; the chunks after the first `skip` must
// hold the 1 kHz tone at `level_db`.
inline void expect_lane_tone(audio_actual::LaneStream& lane, std::size_t count, std::size_t skip, std::size_t chunk,
                             double rate, double level_db = mic_test::tone_rms_db) {
    auto read = mic_test::read_chunks(lane, count, 15s);
    ASSERT_EQ(read.chunks.size(), count) << (read.ended ? "the lane ended" : "too few chunks");
    for (const auto& c : read.chunks) ASSERT_EQ(c.size(), chunk);
    const auto tail = mic_test::joined(read.chunks, skip);
    EXPECT_NEAR(mic_test::peak_frequency(tail, rate), 1000.0, 8.0);
    EXPECT_NEAR(mic_test::rms_db(tail), level_db, 1.0);
}

} // namespace speaker_test
